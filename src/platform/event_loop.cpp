#include "platform/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

constexpr int kMaxEvents = 256;

// Tags in epoll_event.data for the loop's own descriptors; watchers use their address.
char wakeTag;
char timerTag;

int watchFd(int epollFd, int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = tag;
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

}  // namespace

std::unique_ptr<EventLoop> EventLoop::create(Error& err) {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    err = systemError("epoll_create1", errno);
    return nullptr;
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    err = systemError("eventfd", errno);
    closeAll({epollFd});
    return nullptr;
  }
  const int timerFd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd < 0) {
    err = systemError("timerfd_create", errno);
    closeAll({epollFd, wakeFd});
    return nullptr;
  }
  if (watchFd(epollFd, wakeFd, &wakeTag) != 0 || watchFd(epollFd, timerFd, &timerTag) != 0) {
    err = systemError("epoll_ctl", errno);
    closeAll({epollFd, wakeFd, timerFd});
    return nullptr;
  }
  err = Error();
  return std::unique_ptr<EventLoop>(new EventLoop(epollFd, wakeFd, timerFd));
}

EventLoop::EventLoop(int epollFd, int wakeFd, int timerFd)
    : epollFd_(epollFd), wakeFd_(wakeFd), timerFd_(timerFd) {}

EventLoop::~EventLoop() { closeAll({timerFd_, wakeFd_, epollFd_}); }

Error EventLoop::run() {
  owner_.bindToThisThread();
  epoll_event events[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    armTimer();
    const int ready = ::epoll_wait(epollFd_, events, kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("epoll_wait", errno);
    }
    bool timerFired = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &timerTag) {
        timerFired = true;
      } else if (tag == &wakeTag) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
      } else {
        auto* w = static_cast<Watcher*>(tag);
        if (!w->retired_) {
          w->onReadable();
        }
      }
    }
    // Deadlines after readiness: a watcher whose datagram and deadline come in the
    // same round relays the datagram rather than timing out.
    if (timerFired) {
      std::uint64_t expirations;
      [[maybe_unused]] auto n = ::read(timerFd_, &expirations, sizeof expirations);
      armedFor_ = TimePoint::max();
      expireDeadlines();
    }
    for (auto& hook : roundEndHooks_) {
      hook();
    }
    retired_.clear();
  }
  return Error();
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

Error EventLoop::watch(Watcher& w, int fd) {
  assertInLoopThread();
  if (watchFd(epollFd_, fd, &w) != 0) {
    return systemError("epoll_ctl", errno);
  }
  return Error();
}

void EventLoop::unwatch(int fd) {
  assertInLoopThread();
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::retire(std::unique_ptr<Watcher> w) {
  assertInLoopThread();
  w->retired_ = true;
  deadlines_.clear(*w);
  retired_.push_back(std::move(w));
}

void EventLoop::expireDeadlines() {
  const TimePoint now = BootClock::now();
  while (DeadlineEntry* e = deadlines_.popExpired(now)) {
    static_cast<Watcher*>(e)->onDeadline();  // sets a later deadline or retires the watcher
  }
}

void EventLoop::armTimer() {
  const DeadlineEntry* first = deadlines_.earliest();
  if (first == nullptr || first->deadline() >= armedFor_) {
    return;  // an earlier wake-up is armed already; it re-arms when it fires
  }
  itimerspec setting{};
  setting.it_value = toTimespec(first->deadline());
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
    setting.it_value.tv_nsec = 1;  // zero would disarm the timer
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  armedFor_ = first->deadline();
}

}  // namespace platform
