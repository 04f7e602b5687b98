#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/clock.hpp"
#include "platform/deadline_list.hpp"
#include "platform/error.hpp"
#include "platform/io_ring.hpp"
#include "platform/thread_check.hpp"

namespace platform {

class EventLoop;

// Something that one loop waits on: a descriptor becoming readable, datagrams that an
// armed receive delivers, a deadline, or several of them. Every call on it happens on
// its loop's thread, so it needs no lock.
class Watcher : public DeadlineEntry {
 public:
  virtual ~Watcher() = default;
  virtual void onReadable() = 0;
  virtual void onDeadline() {}
  // A datagram that the receive armed by EventLoop::receiveEach delivered; the bytes
  // are valid during the call only.
  virtual void onDatagram(std::span<const std::byte> /*bytes*/) {}
  // That receive failed for good: not for an error that an ICMP message reported,
  // which is no failure of the socket (see isIcmpReport).
  virtual void onReceiveFailed() {}
  // That receive took an error that an ICMP message reported, and goes on.
  virtual void onErrorReport() {}

 private:
  friend class EventLoop;
  bool retired_ = false;
  int watchedFd_ = -1;          // epoll: the descriptor watched for it
  int receiveFd_ = -1;          // the socket of the armed receive
  bool receiveArmed_ = false;   // its last completion is still to come
  bool receiveQueued_ = false;  // asked for, to be put in the ring by the loop's thread
};

// How a loop waits. epoll: readiness, then a system call per receive and per send.
// ioUring: readiness, armed receives that deliver datagrams, and submissions, all in
// one system call a round; every Linux since 6.0 has it, unless a sandbox refuses it.
enum class Poller { epoll, ioUring };

// One thread's poller and deadlines (one timerfd on CLOCK_BOOTTIME, armed for the
// earliest deadline). Every call but stop() is made on the loop's own thread: debug
// and sanitizer builds check it.
class EventLoop {
 public:
  // A loop, or an error naming the system call that failed; nothing is left open then.
  static std::unique_ptr<EventLoop> create(Error& err, Poller poller = Poller::epoll);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop() or drain(), binding the loop to the calling thread. Returns the
  // error of a failed wait, which no loop can recover from.
  Error run();
  // Any thread.
  void stop();
  // Any thread, async-signal-safe like stop(): the loop ends its round, then stops
  // taking datagrams out of the sockets it watches and hands every datagram that it has
  // taken to its watcher, with the round-end hooks run after them, and run() returns.
  // On io_uring the armed receives have moved datagrams into the ring's buffers ahead
  // of the watchers: they are cancelled, and their completions taken up to the last.
  // What no receive took waits in its socket, for whoever holds it next.
  void drain();

  Poller poller() const { return ring_ ? Poller::ioUring : Poller::epoll; }

  // Watches fd for reading (level-triggered: a watcher may leave data for the next
  // round). The error names epoll_ctl and its cause; on io_uring a poll that fails
  // ends run() with its error.
  Error watch(Watcher& w, int fd);
  void unwatch(int fd);
  // io_uring only: receives every datagram that reaches the connected socket fd and
  // hands it to w.onDatagram, until w retires or w.onReceiveFailed. The receive goes
  // into the ring on the loop's own thread, at the start of its next round, so this
  // may be called before run() too (sessions taken up at start-up).
  void receiveEach(Watcher& w, int fd);
  // The datagrams that reach the connected socket fd go to w in the poller's own way:
  // on io_uring each one by w.onDatagram (receiveEach), on epoll by w.onReadable once
  // the socket is readable (watch, whose error this is).
  Error receiveAll(Watcher& w, int fd);
  void setDeadline(Watcher& w, TimePoint when) { deadlines_.set(w, when); }
  // io_uring: whether w's armed receive has delivered a datagram into the ring that
  // has not been handed to w yet (it comes in a later round); false on epoll.
  bool datagramWaitsFor(const Watcher& w);
  // Takes a watcher that has left the loop's care: stops watching its descriptor at
  // once (while it is still open: epoll keeps watching a file that another descriptor
  // still holds, as the service manager's store does) and destroys it, closing what
  // it owns, once the events at hand have been handled and its armed receive has
  // ended. So no event reaches it any more, and no descriptor number that it held is
  // given to another socket while the ring may still name it.
  void retire(std::unique_ptr<Watcher> w);

  // Runs hook after every round of readiness and deadlines, for work batched across
  // watchers, such as replies gathered into one system call.
  void addRoundEndHook(std::function<void()> hook) { roundEndHooks_.push_back(std::move(hook)); }
  // A round ends at `when` or soon after, even if nothing else happens by then: for a
  // round-end hook with something to do at that time. Earliest request wins.
  void wakeBy(TimePoint when) { wakeBy_ = std::min(wakeBy_, when); }

  void assertInLoopThread() const { owner_.check(); }

 private:
  // A descriptor that the io_uring loop polls: one poll at a time, armed again for the
  // next round once its watcher has run, so that it is level-triggered like epoll.
  struct Polled {
    Watcher* watcher;  // null: the loop's own
    int fd;
    bool armed = false;
    bool gone = false;  // unwatched: dropped once its poll has ended
  };

  EventLoop(int epollFd, int wakeFd, int timerFd, std::unique_ptr<IoRing> ring);
  Error runEpoll();
  Error runRing();
  // Handles the completions that the ring has, a bounded number; the error of a
  // failed poll. drained: none was left for the next round.
  Error handleCompletions(bool& timerFired, bool& drained);
  // Submits what is queued, waits for a completion and handles what came; the error
  // of a failed wait or poll.
  Error submitAndHandle(bool& timerFired, bool& drained);
  // drain() on io_uring, from the end of a round.
  Error drainRing();
  // Puts the receives that receiveEach asked for into the ring.
  void queueAskedReceives();
  void handleReceive(const IoRing::Completion& c);
  void onTimerFired();
  void roundEnd();
  void expireDeadlines();
  void armTimer();

  const int epollFd_;  // -1 on io_uring
  const int wakeFd_;
  const int timerFd_;
  std::unique_ptr<IoRing> ring_;
  std::vector<std::unique_ptr<Polled>> polled_;  // io_uring: every watched descriptor
  std::vector<Watcher*> receivesAsked_;          // io_uring: for queueAskedReceives
  bool deadlinesDue_ = false;  // io_uring: the timer fired while completions waited
  int roundsDeferred_ = 0;     // since then
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drainAsked_{false};
  bool draining_ = false;   // io_uring: no poll is handled, no receive armed again
  int receivesInRing_ = 0;  // io_uring: armed receives whose last completion is to come
  DeadlineList deadlines_;
  TimePoint armedFor_ = TimePoint::max();
  TimePoint wakeBy_ = TimePoint::max();
  std::vector<std::unique_ptr<Watcher>> retired_;
  std::vector<std::function<void()>> roundEndHooks_;
  ThreadCheck owner_;
};

}  // namespace platform
