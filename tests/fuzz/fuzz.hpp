#pragma once

// What the fuzz targets share: a check that stops the run where a property fails, and
// a reader of the input's bytes as fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Every target's entry point: libFuzzer's, and the replay driver's (replay_main.cpp).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Aborts where a property does not hold: libFuzzer keeps the input as a crash, the
// replay driver fails.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace fuzz {

// The input taken field by field, first first; a field past the end reads as zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - at_; }

  // Fills out with the next len bytes (zeros past the end).
  void take(void* out, std::size_t len) {
    const std::size_t n = std::min(len, left());
    if (n > 0) {
      std::memcpy(out, data_ + at_, n);
    }
    std::memset(static_cast<unsigned char*>(out) + n, 0, len - n);
    at_ += n;
  }

  template <typename T>
  T next() {
    T value{};
    take(&value, sizeof value);
    return value;
  }

  // The rest, as text.
  std::string_view rest() {
    const std::string_view text(reinterpret_cast<const char*>(data_ + at_), left());
    at_ = size_;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
