#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A memory file (memfd) mapped shared: what is written in it stays in the file while
// any process holds its descriptor, such as the service manager's store.
class SharedMemory {
 public:
  // A fresh zero-filled file of size bytes (pages cost memory only once written);
  // an error number otherwise.
  static SharedMemory create(const char* name, std::size_t size, int& errnum);
  // A file passed to this process: mapped if it is a memory file of exactly size bytes.
  static SharedMemory adopt(int fd, std::size_t size, int& errnum);
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  bool valid() const { return data_ != nullptr; }
  int fd() const { return fd_; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static SharedMemory map(int fd, std::size_t size, int& errnum);
  void release();

  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
