#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SharedMemory SharedMemory::create(const char* name, std::size_t size, int& errnum) {
  // NOTE: memfd_create is in the unit's system-call filter (@system-service has @ipc).
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    errnum = errno;
    return {};
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    errnum = errno;
    ::close(fd);
    return {};
  }
  return map(fd, size, errnum);
}

SharedMemory SharedMemory::adopt(int fd, std::size_t size, int& errnum) {
  struct stat st {};
  // Only a memory file has seals to ask about.
  if (::fcntl(fd, F_GET_SEALS) < 0 || ::fstat(fd, &st) != 0 ||
      static_cast<std::size_t>(st.st_size) != size) {
    errnum = EINVAL;
    ::close(fd);
    return {};
  }
  return map(fd, size, errnum);
}

SharedMemory SharedMemory::map(int fd, std::size_t size, int& errnum) {
  // Every page is made now, not at its first write, which comes on a hot path.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) {
    errnum = errno;
    ::close(fd);
    return {};
  }
  SharedMemory m;
  m.fd_ = fd;
  m.data_ = p;
  m.size_ = size;
  errnum = 0;
  return m;
}

SharedMemory::~SharedMemory() { release(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  other.fd_ = -1;
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void SharedMemory::release() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  data_ = nullptr;
  fd_ = -1;
}

}  // namespace platform
