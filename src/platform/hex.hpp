#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

// Bytes as lowercase hex digits, two a byte, and back.
inline constexpr char kHexDigits[] = "0123456789abcdef";

inline void appendHex(std::string& out, const void* bytes, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < len; ++i) {
    out += kHexDigits[p[i] >> 4];
    out += kHexDigits[p[i] & 0xf];
  }
}

// Reads exactly len bytes from text, which must be 2 * len lowercase hex digits.
inline bool readHex(std::string_view text, void* out, std::size_t len) {
  if (text.size() != 2 * len) {
    return false;
  }
  auto* p = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < len; ++i) {
    const char* hi = std::strchr(kHexDigits, text[2 * i]);
    const char* lo = std::strchr(kHexDigits, text[2 * i + 1]);
    if (hi == nullptr || lo == nullptr || *hi == '\0' || *lo == '\0') {
      return false;
    }
    p[i] = static_cast<unsigned char>((hi - kHexDigits) << 4 | (lo - kHexDigits));
  }
  return true;
}

}  // namespace platform
