#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"

namespace platform {

class EventLoop;

// Something that one loop thread waits on: a descriptor becoming readable and a
// deadline. Every call on it happens on its loop's thread, so it needs no lock.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Called once on the loop's thread after adopt(), before any event of its own.
  virtual void start(EventLoop& loop) = 0;
  virtual void onReadable() = 0;
  virtual void onDeadline() = 0;

 private:
  friend class EventLoop;
  Watcher* earlier_ = nullptr;  // neighbours in the loop's list ordered by deadline
  Watcher* later_ = nullptr;
  TimePoint deadline_{};
  bool hasDeadline_ = false;
  bool retired_ = false;
};

// One thread's poller (epoll) and deadlines (one timerfd on CLOCK_BOOTTIME).
//
// Deadlines live in a list ordered by expiry. A deadline later than every other one,
// as every "now + a fixed timeout" is, is set by moving the watcher to the tail: O(1),
// no allocation, no system call. The timer is re-armed lazily for the list's head.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop(); on the loop's own thread.
  void run();
  // Any thread.
  void stop();
  // Hands a watcher to the loop, from any thread; the loop owns it from now on. fd,
  // unless negative, is watched for reading from now on. The loop calls start() on
  // its own thread before the watcher's first event and no later than startBy; it is
  // woken for that only when it would not look at its queue by then anyway, so most
  // adoptions cost no wake-up. False when the system refuses to watch fd (out of
  // memory); the watcher is then destroyed.
  [[nodiscard]] bool adopt(std::unique_ptr<Watcher> watcher, int fd, TimePoint startBy);

  // The loop's thread only.
  void unwatch(int fd);
  void setDeadline(Watcher& w, TimePoint when);
  void clearDeadline(Watcher& w);
  // Destroys the watcher once the events at hand have been handled.
  void retire(Watcher& w);
  // Runs hook after every round of readiness and deadlines, for work batched across
  // watchers, such as sends gathered into one system call.
  void addRoundEndHook(std::function<void()> hook) { roundEndHooks_.push_back(std::move(hook)); }

 private:
  void handleEvents(int ready);
  void expireDeadlines();
  void armTimer();
  // Starts the watchers adopted meanwhile. Before sleeping, also records until when
  // the loop may sleep; after waking, that it is awake.
  void startAdopted(bool beforeSleep);
  void wake();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex adoptMutex_;
  std::vector<std::unique_ptr<Watcher>> adopted_;  // guarded by adoptMutex_
  // When the loop will look at adopted_ next at the latest: the armed timer while it
  // sleeps, TimePoint::min() while it is awake or a wake-up is on its way.
  TimePoint looksBy_ = TimePoint::min();  // guarded by adoptMutex_

  std::unordered_set<Watcher*> owned_;
  std::vector<std::unique_ptr<Watcher>> retired_;
  std::vector<std::function<void()>> roundEndHooks_;
  Watcher* earliest_ = nullptr;
  Watcher* latest_ = nullptr;
  TimePoint armedFor_ = TimePoint::max();
};

// A fixed set of loops, each on a thread of its own, one per core.
class EventLoopGroup {
 public:
  // roundEndHook, if given, runs on every loop after each of its rounds.
  explicit EventLoopGroup(unsigned threads, std::function<void()> roundEndHook = {});
  ~EventLoopGroup();  // stops and joins every loop
  EventLoopGroup(const EventLoopGroup&) = delete;
  EventLoopGroup& operator=(const EventLoopGroup&) = delete;

  // The loop for the next watcher, in turn. Called from one thread only.
  EventLoop& next();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::size_t nextLoop_ = 0;
};

}  // namespace platform
