#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.hpp"
#include "platform/deadline_list.hpp"
#include "platform/error.hpp"
#include "platform/thread_check.hpp"

namespace platform {

class EventLoop;

// Something that one loop waits on: a descriptor becoming readable, a deadline, or
// both. Every call on it happens on its loop's thread, so it needs no lock.
class Watcher : public DeadlineEntry {
 public:
  virtual ~Watcher() = default;
  virtual void onReadable() = 0;
  virtual void onDeadline() {}

 private:
  friend class EventLoop;
  bool retired_ = false;
};

// One thread's poller (epoll) and deadlines (one timerfd on CLOCK_BOOTTIME, armed for
// the earliest deadline). Every call but stop() is made on the loop's own thread:
// debug and sanitizer builds check it.
class EventLoop {
 public:
  // A loop, or an error naming the system call that failed; nothing is left open then.
  static std::unique_ptr<EventLoop> create(Error& err);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop(), binding the loop to the calling thread. Returns the error of a
  // failed wait, which no loop can recover from.
  Error run();
  // Any thread.
  void stop();

  // Watches fd for reading (level-triggered: a watcher may leave data for the next
  // round). The error names epoll_ctl and its cause.
  Error watch(Watcher& w, int fd);
  void unwatch(int fd);
  void setDeadline(Watcher& w, TimePoint when) { deadlines_.set(w, when); }
  // Takes a watcher that has left the loop's care and destroys it once the events at
  // hand have been handled; no event reaches it any more.
  void retire(std::unique_ptr<Watcher> w);
  // Runs hook after every round of readiness and deadlines, for work batched across
  // watchers, such as replies gathered into one system call.
  void addRoundEndHook(std::function<void()> hook) { roundEndHooks_.push_back(std::move(hook)); }

  void assertInLoopThread() const { owner_.check(); }

 private:
  EventLoop(int epollFd, int wakeFd, int timerFd);
  void expireDeadlines();
  void armTimer();

  const int epollFd_;
  const int wakeFd_;
  const int timerFd_;
  std::atomic<bool> stopping_{false};
  DeadlineList deadlines_;
  TimePoint armedFor_ = TimePoint::max();
  std::vector<std::unique_ptr<Watcher>> retired_;
  std::vector<std::function<void()>> roundEndHooks_;
  ThreadCheck owner_;
};

}  // namespace platform
