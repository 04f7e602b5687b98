#include "platform/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

constexpr int kMaxEvents = 256;

[[noreturn]] void throwSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Tags in epoll_event.data for the loop's own descriptors; watchers use their address.
char wakeTag;
char timerTag;

}  // namespace

EventLoop::EventLoop() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
    throwSystemError("event loop");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  ev.data.ptr = &timerTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev);
}

EventLoop::~EventLoop() {
  for (Watcher* w : owned_) {
    delete w;
  }
  ::close(timerFd_);
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::run() {
  epoll_event events[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    startAdopted(true);
    int ready = ::epoll_wait(epollFd_, events, kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError("epoll_wait");
    }
    // Before the events: every watcher with an event here was queued before it.
    startAdopted(false);
    bool timerFired = false;
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &timerTag) {
        timerFired = true;
      } else if (tag == &wakeTag) {
        woken = true;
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
    if (woken) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
    for (auto& hook : roundEndHooks_) {
      hook();
    }
    retired_.clear();
    armTimer();
  }
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  wake();
}

void EventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::adopt(std::unique_ptr<Watcher> watcher, int fd, TimePoint startBy) {
  bool wakeNeeded;
  {
    // The watch and the queueing happen under the lock that the loop takes before
    // it handles events, so no event reaches a watcher that has not started.
    std::lock_guard lock(adoptMutex_);
    if (fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered: a watcher may leave data for the next round
      ev.data.ptr = watcher.get();
      if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return false;
      }
    }
    adopted_.push_back(std::move(watcher));
    wakeNeeded = startBy < looksBy_;
    if (wakeNeeded) {
      looksBy_ = TimePoint::min();  // one wake-up serves every watcher queued before it
    }
  }
  if (wakeNeeded) {
    wake();
  }
  return true;
}

void EventLoop::startAdopted(bool beforeSleep) {
  std::unique_lock lock(adoptMutex_);
  if (!beforeSleep) {
    looksBy_ = TimePoint::min();
  }
  while (!adopted_.empty()) {
    std::vector<std::unique_ptr<Watcher>> batch;
    batch.swap(adopted_);
    lock.unlock();
    for (auto& w : batch) {
      Watcher* raw = w.release();
      owned_.insert(raw);
      raw->start(*this);
    }
    armTimer();
    lock.lock();
  }
  if (beforeSleep) {
    looksBy_ = armedFor_;
  }
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::clearDeadline(Watcher& w) {
  if (!w.hasDeadline_) {
    return;
  }
  (w.earlier_ ? w.earlier_->later_ : earliest_) = w.later_;
  (w.later_ ? w.later_->earlier_ : latest_) = w.earlier_;
  w.earlier_ = w.later_ = nullptr;
  w.hasDeadline_ = false;
}

void EventLoop::setDeadline(Watcher& w, TimePoint when) {
  clearDeadline(w);
  w.deadline_ = when;
  w.hasDeadline_ = true;
  // Walk back from the tail; with a fixed timeout the new deadline is the latest and
  // the walk stops at once.
  Watcher* before = latest_;
  while (before != nullptr && before->deadline_ > when) {
    before = before->earlier_;
  }
  w.earlier_ = before;
  w.later_ = before ? before->later_ : earliest_;
  (before ? before->later_ : earliest_) = &w;
  (w.later_ ? w.later_->earlier_ : latest_) = &w;
}

void EventLoop::expireDeadlines() {
  const TimePoint now = BootClock::now();
  while (earliest_ != nullptr && earliest_->deadline_ <= now) {
    Watcher* w = earliest_;
    clearDeadline(*w);
    w->onDeadline();  // sets a later deadline or retires the watcher
  }
}

void EventLoop::armTimer() {
  if (earliest_ == nullptr || earliest_->deadline_ >= armedFor_) {
    return;  // an earlier wake-up is armed already; it re-arms when it fires
  }
  itimerspec setting{};
  setting.it_value = toTimespec(earliest_->deadline_);
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
    setting.it_value.tv_nsec = 1;  // zero would disarm the timer
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  armedFor_ = earliest_->deadline_;
}

void EventLoop::retire(Watcher& w) {
  if (w.retired_) {
    return;
  }
  w.retired_ = true;
  clearDeadline(w);
  owned_.erase(&w);
  retired_.emplace_back(&w);
}

EventLoopGroup::EventLoopGroup(unsigned threads, std::function<void()> roundEndHook) {
  if (threads == 0) {
    threads = 1;
  }
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
    if (roundEndHook) {
      loops_.back()->addRoundEndHook(roundEndHook);
    }
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([l = loop.get()] { l->run(); });
  }
}

EventLoopGroup::~EventLoopGroup() {
  for (auto& loop : loops_) {
    loop->stop();
  }
  for (auto& t : threads_) {
    t.join();
  }
}

EventLoop& EventLoopGroup::next() {
  EventLoop& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  return loop;
}

}  // namespace platform
