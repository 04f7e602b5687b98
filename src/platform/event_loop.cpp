#include "platform/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/udp_socket.hpp"

namespace platform {

namespace {

constexpr int kMaxEvents = 256;

// Ring sizes per loop: submissions per system call (a full queue is submitted early),
// and the buffers that armed receives fill between two rounds.
constexpr unsigned kRingEntries = 1024;
constexpr unsigned kReceiveBuffers = 256;
constexpr std::size_t kReceiveBufferSize = 65536;  // the largest UDP payload, whole
constexpr std::size_t kCompletionsPerTake = 256;
// Rounds that deadlines wait at most for the completions that came with them.
constexpr int kMostRoundsDeferred = 4;
// Tags of ring operations: a Polled record's address, or a watcher's address with
// this bit for its armed receive. Both are aligned, so the bit is free.
constexpr std::uint64_t kReceiveBit = 1;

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

std::unique_ptr<EventLoop> EventLoop::create(Error& err, Poller poller) {
  std::unique_ptr<IoRing> ring;
  int epollFd = -1;
  if (poller == Poller::ioUring) {
    ring = IoRing::create(kRingEntries, kReceiveBuffers, kReceiveBufferSize, err);
    if (!ring) {
      return nullptr;
    }
  } else {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      err = systemError("epoll_create1", errno);
      return nullptr;
    }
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
  if (epollFd >= 0 &&
      (watchFd(epollFd, wakeFd, &wakeTag) != 0 || watchFd(epollFd, timerFd, &timerTag) != 0)) {
    err = systemError("epoll_ctl", errno);
    closeAll({epollFd, wakeFd, timerFd});
    return nullptr;
  }
  err = Error();
  return std::unique_ptr<EventLoop>(new EventLoop(epollFd, wakeFd, timerFd, std::move(ring)));
}

EventLoop::EventLoop(int epollFd, int wakeFd, int timerFd, std::unique_ptr<IoRing> ring)
    : epollFd_(epollFd), wakeFd_(wakeFd), timerFd_(timerFd), ring_(std::move(ring)) {
  if (ring_) {
    polled_.push_back(std::make_unique<Polled>(Polled{nullptr, timerFd_}));
    polled_.push_back(std::make_unique<Polled>(Polled{nullptr, wakeFd_}));
  }
}

EventLoop::~EventLoop() {
  // The ring first: it ends the operations that still name the descriptors.
  ring_.reset();
  closeAll({timerFd_, wakeFd_, epollFd_});
}

Error EventLoop::run() {
  owner_.bindToThisThread();
  return ring_ ? runRing() : runEpoll();
}

Error EventLoop::runEpoll() {
  epoll_event events[kMaxEvents];
  // A drain ends with the round: on epoll nothing leaves a socket but in a watcher's
  // own call, and the round-end hooks relay what the round took.
  while (!stopping_.load(std::memory_order_acquire) &&
         !drainAsked_.load(std::memory_order_acquire)) {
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
      onTimerFired();
    }
    roundEnd();
  }
  return Error();
}

Error EventLoop::runRing() {
  if (const int rc = ring_->start(); rc < 0) {
    return systemError("io_uring_register", -rc);
  }
  while (!stopping_.load(std::memory_order_acquire)) {
    if (drainAsked_.load(std::memory_order_acquire)) {
      return drainRing();
    }
    armTimer();
    queueAskedReceives();
    for (auto& p : polled_) {
      if (!p->armed && !p->gone) {
        ring_->queuePoll(p->fd, reinterpret_cast<std::uint64_t>(p.get()));
        p->armed = true;
      }
    }
    // What the last round queued (sends, receives of new sessions, polls) goes in the
    // same system call that waits for the next completion.
    bool timerFired = false;
    bool drained = false;
    if (Error err = submitAndHandle(timerFired, drained); err) {
      return err;
    }
    // A reply that arrived before its session's deadline passed is relayed, not timed
    // out: deadlines wait for the round that has taken every completion, or, under a
    // load that always leaves some, for a few rounds, which take what was there (the
    // ring hands completions over in order).
    if (timerFired && !deadlinesDue_) {
      deadlinesDue_ = true;
      roundsDeferred_ = 0;
    }
    if (deadlinesDue_ && (drained || ++roundsDeferred_ > kMostRoundsDeferred)) {
      deadlinesDue_ = false;
      onTimerFired();
    }
    roundEnd();
  }
  return Error();
}

void EventLoop::queueAskedReceives() {
  for (Watcher* w : receivesAsked_) {
    w->receiveQueued_ = false;
    if (w->retired_) {
      w->receiveArmed_ = false;  // never armed: nothing to wait for
      continue;
    }
    ring_->queueReceive(w->receiveFd_, reinterpret_cast<std::uint64_t>(w) | kReceiveBit);
    ++receivesInRing_;
  }
  receivesAsked_.clear();
}

Error EventLoop::drainRing() {
  draining_ = true;
  // Asked for and never in the ring: nothing to cancel, nothing to wait for.
  for (Watcher* w : receivesAsked_) {
    w->receiveQueued_ = false;
    w->receiveArmed_ = false;
  }
  receivesAsked_.clear();
  // Every operation of the ring, receives and polls alike. A receive's completions
  // come in order: those of the datagrams it took, then its last one.
  ring_->queueCancelAll();
  while (receivesInRing_ > 0) {
    bool timerFired = false;
    bool drained = false;
    if (Error err = submitAndHandle(timerFired, drained); err) {
      return err;
    }
    roundEnd();
  }
  return Error();
}

Error EventLoop::submitAndHandle(bool& timerFired, bool& drained) {
  if (const int rc = ring_->submitAndWait(1); rc < 0 && rc != -EINTR) {
    return systemError("io_uring_enter", -rc);
  }
  if (ring_->failure() != 0) {
    return systemError("io_uring_enter", ring_->failure());
  }
  return handleCompletions(timerFired, drained);
}

Error EventLoop::handleCompletions(bool& timerFired, bool& drained) {
  IoRing::Completion taken[kCompletionsPerTake];
  // Bounded: completions that arrive while these are handled wait for the next round.
  const std::size_t n = ring_->takeCompletions(taken);
  drained = n < kCompletionsPerTake;
  for (std::size_t i = 0; i < n; ++i) {
    const IoRing::Completion& c = taken[i];
    if (c.tag == IoRing::kIgnoredTag) {
      continue;
    }
    if ((c.tag & kReceiveBit) != 0) {
      handleReceive(c);
      continue;
    }
    // The tag is the address that runRing gave the ring.
    auto* p = reinterpret_cast<Polled*>(c.tag);  // NOLINT(performance-no-int-to-ptr)
    p->armed = false;
    if (p->gone || c.result == -ECANCELED || draining_) {
      continue;  // draining: what a poll found readable stays in its socket
    }
    if (c.result < 0) {
      return systemError("io_uring poll", -c.result);
    }
    if (p->fd == timerFd_) {
      timerFired = true;
    } else if (p->fd == wakeFd_) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
    } else if (!p->watcher->retired_) {
      p->watcher->onReadable();
    }
  }
  return Error();
}

void EventLoop::handleReceive(const IoRing::Completion& c) {
  // The tag is the address that receiveEach gave the ring.
  auto* w = reinterpret_cast<Watcher*>(c.tag & ~kReceiveBit);  // NOLINT(performance-no-int-to-ptr)
  if (!c.more()) {
    w->receiveArmed_ = false;
    --receivesInRing_;
  }
  if (!w->retired_) {
    if (c.result > 0 || (c.result == 0 && c.hasBuffer())) {
      w->onDatagram(ring_->received(c));
    } else if (c.result == 0) {
      // An empty datagram takes no buffer, and stops the receive.
      w->onDatagram({});
    } else if (c.result < 0 && isIcmpReport(-c.result)) {
      w->onErrorReport();
    } else if (c.result < 0 && c.result != -ENOBUFS && c.result != -ECANCELED) {
      // ENOBUFS: every buffer was in use; the datagram waits in the socket. ECANCELED:
      // the loop's own cancel, as it drains.
      w->onReceiveFailed();
    }
  }
  if (c.hasBuffer()) {
    ring_->recycle(c);
  }
  // A receive also stops after an empty datagram, a report or ENOBUFS: arm it again.
  if (!w->receiveArmed_ && !w->retired_ && !draining_) {
    receiveEach(*w, w->receiveFd_);
  }
}

Error EventLoop::receiveAll(Watcher& w, int fd) {
  if (ring_) {
    receiveEach(w, fd);
    return Error();
  }
  return watch(w, fd);
}

bool EventLoop::datagramWaitsFor(const Watcher& w) {
  return ring_ && w.receiveArmed_ &&
         ring_->completionWaits(reinterpret_cast<std::uint64_t>(&w) | kReceiveBit);
}

void EventLoop::onTimerFired() {
  std::uint64_t expirations;
  [[maybe_unused]] auto n = ::read(timerFd_, &expirations, sizeof expirations);
  armedFor_ = TimePoint::max();
  expireDeadlines();
}

void EventLoop::roundEnd() {
  wakeBy_ = TimePoint::max();  // asked afresh by the hooks that still want it
  for (auto& hook : roundEndHooks_) {
    hook();
  }
  // A watcher whose receive is still armed waits for that receive's last completion.
  std::erase_if(retired_, [](const std::unique_ptr<Watcher>& w) { return !w->receiveArmed_; });
  std::erase_if(polled_, [](const std::unique_ptr<Polled>& p) { return p->gone && !p->armed; });
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::drain() {
  drainAsked_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

Error EventLoop::watch(Watcher& w, int fd) {
  assertInLoopThread();
  if (ring_) {
    polled_.push_back(std::make_unique<Polled>(Polled{&w, fd}));  // armed before the wait
    return Error();
  }
  if (watchFd(epollFd_, fd, &w) != 0) {
    return systemError("epoll_ctl", errno);
  }
  w.watchedFd_ = fd;
  return Error();
}

void EventLoop::unwatch(int fd) {
  assertInLoopThread();
  if (!ring_) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  for (auto& p : polled_) {
    if (p->watcher != nullptr && p->fd == fd && !p->gone) {
      p->gone = true;
      if (p->armed) {
        ring_->queueCancel(reinterpret_cast<std::uint64_t>(p.get()));
      }
    }
  }
}

void EventLoop::receiveEach(Watcher& w, int fd) {
  assertInLoopThread();
  w.receiveFd_ = fd;
  w.receiveArmed_ = true;
  w.receiveQueued_ = true;
  receivesAsked_.push_back(&w);
}

void EventLoop::retire(std::unique_ptr<Watcher> w) {
  assertInLoopThread();
  w->retired_ = true;
  deadlines_.clear(*w);
  if (w->watchedFd_ >= 0) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w->watchedFd_, nullptr);
    w->watchedFd_ = -1;
  }
  if (w->receiveArmed_ && !w->receiveQueued_) {
    ring_->queueCancel(reinterpret_cast<std::uint64_t>(w.get()) | kReceiveBit);
  }
  for (auto& p : polled_) {
    if (p->watcher == w.get() && !p->gone) {
      p->gone = true;
      if (p->armed) {
        ring_->queueCancel(reinterpret_cast<std::uint64_t>(p.get()));
      }
    }
  }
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
  const TimePoint when = std::min(first != nullptr ? first->deadline() : TimePoint::max(), wakeBy_);
  if (when >= armedFor_) {
    return;  // an earlier wake-up is armed already (or none is wanted); it re-arms when it fires
  }
  itimerspec setting{};
  setting.it_value = toTimespec(when);
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
    setting.it_value.tv_nsec = 1;  // zero would disarm the timer
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  armedFor_ = when;
}

}  // namespace platform
