// What a restore peeks from the queue of descriptors. The first byte picks: even, the
// rest is a received message's control data (DescriptorQueue::descriptorsOf), in a
// buffer of exactly its size; odd, the rest says how many descriptors each message of a
// real queue carries (a byte a message, up to 8 messages), which are sent, peeked and
// dropped.
// Checked: the control data is never read past its end, nor more descriptors taken
// than it has room for; a real queue gives back, in order, as many descriptors as each
// message carried, each open and close-on-exec, the messages still queued; no
// descriptor is left open.

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/descriptor_queue.hpp"

namespace {

using platform::DescriptorQueue;

void checkControl(fuzz::Input& input) {
  const std::size_t size = input.left();
  // Aligned as recvmsg's buffer is, and exactly the input's size.
  void* control = ::operator new (size, std::align_val_t{alignof(cmsghdr)});
  input.take(control, size);
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = size;
  std::vector<int> fds;
  DescriptorQueue::descriptorsOf(msg, fds);
  FUZZ_CHECK(fds.size() * sizeof(int) <= size);
  ::operator delete (control, std::align_val_t{alignof(cmsghdr)});
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  FUZZ_CHECK(dir != nullptr);
  while (const dirent* e = ::readdir(dir)) {
    n += e->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  return n;
}

void checkQueue(fuzz::Input& input) {
  const std::size_t before = openDescriptors();
  {
    int errnum = 0;
    const DescriptorQueue queue = DescriptorQueue::create(errnum);
    FUZZ_CHECK(errnum == 0 && queue.valid());
    std::vector<std::size_t> counts;
    while (input.left() > 0 && counts.size() < 8) {
      counts.push_back(1 + input.next<std::uint8_t>() % DescriptorQueue::kMaxPerMessage);
    }
    for (const std::size_t count : counts) {
      std::vector<int> fds;
      for (std::size_t i = 0; i < count; ++i) {
        fds.push_back(::eventfd(0, EFD_CLOEXEC));
        FUZZ_CHECK(fds.back() >= 0);
      }
      FUZZ_CHECK(queue.send(fds) == 0);
      for (const int fd : fds) {
        ::close(fd);
      }
    }
    for (int pass = 0; pass < 2; ++pass) {  // a peek leaves the messages queued
      std::vector<std::vector<int>> messages;
      FUZZ_CHECK(queue.peekAll(messages) == 0);
      FUZZ_CHECK(messages.size() == counts.size());
      for (std::size_t m = 0; m < messages.size(); ++m) {
        FUZZ_CHECK(messages[m].size() == counts[m]);
        for (const int fd : messages[m]) {
          FUZZ_CHECK(::fcntl(fd, F_GETFD) == FD_CLOEXEC);
          ::close(fd);
        }
      }
    }
    for (std::size_t m = 0; m < counts.size(); ++m) {
      FUZZ_CHECK(queue.dropFirst() == 0);
    }
    std::vector<std::vector<int>> left;
    FUZZ_CHECK(queue.peekAll(left) == 0 && left.empty());
  }
  FUZZ_CHECK(openDescriptors() == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if ((input.next<std::uint8_t>() & 1) == 0) {
    checkControl(input);
  } else {
    checkQueue(input);
  }
  return 0;
}
