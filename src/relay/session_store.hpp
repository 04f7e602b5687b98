#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/datagram_batch.hpp"
#include "platform/descriptor_queue.hpp"
#include "platform/service_manager.hpp"
#include "platform/shared_memory.hpp"
#include "platform/socket_address.hpp"
#include "relay/session.hpp"

namespace relay {

// Keeps every session across a restart, an upgrade or a crash that the service manager
// recovers, in two things that the manager's store holds for the relay:
// - a queue of descriptors (platform::DescriptorQueue): each session's upstream socket
//   is sent into it when the session opens and waits there, open, with its port and
//   the replies that reach it, while no relay runs;
// - a table in a memory file, one record per local port: whose session that socket is.
// A session that ends is only marked so in the table; its socket leaves the queue when
// the queue is compacted. So the manager hears from the relay at start-up only, never
// per session. Shared by the workers; used only when a session opens or ends.
class SessionStore {
 public:
  // capacity: the most sessions kept (RELAY_SESSION_STORE_MAX).
  SessionStore(const platform::ServiceManager& manager, std::size_t capacity);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  bool enabled() const { return manager_.hasStore(); }

  // The names of the store's own descriptors.
  static constexpr std::string_view kTableName = "session-table";
  // A queue's name: "sessions-" and lower-case letters; each run's queue takes the
  // first of "sessions-a", "-b", ... "-z", "-aa", ... that the store does not hold.
  static bool isQueueName(std::string_view name);
  static std::string queueName(std::size_t index);
  static bool isOwnName(std::string_view name) { return name == kTableName || isQueueName(name); }

  struct Owner {
    platform::SocketAddress client;
    platform::LocalAddress local;
  };
  struct Restored {
    Owner owner;
    int fd;              // connected to the upstream; the caller's to adopt or close
    std::uint16_t port;  // its local port, which keys its record
  };
  // At start-up, before any session opens: takes up what earlier runs stored (the
  // passed descriptors under the store's own names, each taken over), sets up this
  // run's store, and gives back the sessions found: every socket that a passed queue
  // held whose port has a whole record and whose peer is upstream, once, and one per
  // client (of two, the one opened last: the one its datagrams reached). A passed
  // queue leaves the manager's store only once every session of it is in this run's
  // queue; a kill at any point leaves every session in some queue. oldNamed: names of
  // sockets stored one by one by an earlier version, taken up by the caller.
  std::vector<Restored> restore(const std::vector<platform::ServiceManager::Passed>& own,
                                const platform::SocketAddress& upstream,
                                std::vector<std::string> oldNamed);
  // Takes the names of restore's oldNamed out of the manager's store, paced, on a
  // thread of its own: call once every session restored has been adopted.
  void finishMigration();

  // New sessions: their records written, their sockets into the queue in as few
  // messages as they fit, under one hold of the lock; or said once that the store is
  // full. A worker hands over the sessions of one loop round at a time, so that the
  // workers do not meet at the lock for every session.
  void remember(std::span<session* const> fresh);
  void remember(session& sess) {
    session* one = &sess;
    remember(std::span<session* const>(&one, 1));
  }
  // A session that ended: its record cleared. Before its socket is closed.
  void forget(session& sess);
  // A session that restore() gave back, or one stored under an old name.
  void adopt(session& sess);

  // Sockets of ended sessions that the queue still holds, and with them their local
  // ports, until a compaction drops them.
  std::size_t endedHeld() const;
  // Sessions kept, and descriptors and messages in the queue (kept or ended), for tests.
  std::size_t kept() const;
  std::size_t queued() const;
  std::size_t messagesQueued() const;

  // The records of the table (one per local port), in the memory file's layout.
  struct Record;
  static constexpr std::size_t kTableSize = std::size_t{65536} * 64;
  // Writes the record of port in table (kTableSize bytes); clears it with owner null.
  // opened: the store's count of sessions opened when this one opened.
  static void writeRecord(void* table, std::uint16_t port, const Owner* owner,
                          std::uint32_t opened = 0);
  // The owner of port's record, if it is whole, and its count.
  static std::optional<Owner> readRecord(const void* table, std::uint16_t port,
                                         std::uint32_t* opened = nullptr);

  // The name an earlier version stored a session's socket under, and back.
  static std::string nameOf(const platform::SocketAddress& client,
                            const platform::LocalAddress& local);
  static std::optional<Owner> parseName(std::string_view name);

 private:
  struct PassedQueue;
  struct Found;
  // restore()'s steps, under the lock.
  std::vector<PassedQueue> takeOwnDescriptors(
      const std::vector<platform::ServiceManager::Passed>& own, bool& tablePassed);
  std::vector<Restored> findSessions(std::vector<PassedQueue>& passed,
                                     const platform::SocketAddress& upstream);
  std::vector<Restored> oneForEachClient(std::vector<Restored> restored,
                                         const std::vector<std::uint32_t>& openedOf);
  static bool sharesNoName(const PassedQueue& q, const std::vector<PassedQueue>& passed);
  bool openOwnQueueLocked(std::vector<PassedQueue>& passed, bool tablePassed);
  void carryLocked(std::vector<PassedQueue>& passed, const std::vector<Restored>& restored);
  // The bound of the queue that keeps more sockets out, or none; capacity is the
  // store's own, checked for each session.
  enum class Bound { none, capacity, messages, inFlight };
  Bound boundLocked(std::size_t more) const;
  bool sendLocked(std::span<const int> fds, std::span<const std::uint16_t> ports);
  void compactLocked();
  // Sockets in the queue whose sessions have ended.
  std::size_t deadLocked() const { return queued_ - liveCount_; }
  bool isLiveLocked(std::uint16_t port) const { return socketOfPort_[port] >= 0; }
  void setLiveLocked(std::uint16_t port, int fd);
  void clearLiveLocked(std::uint16_t port);
  void sayFullOnce(Bound bound);

  const platform::ServiceManager& manager_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  platform::SharedMemory table_;
  platform::DescriptorQueue queue_;
  // The ports of each message in the queue, first first; each kept session's is there
  // once, under its socket's descriptor in socketOfPort_.
  std::deque<std::vector<std::uint16_t>> messages_;
  std::size_t queued_ = 0;
  // Each kept session's socket by its local port (-1: none): a flat array, so that a
  // new session under the lock costs no hashing, allocation or rehash.
  std::vector<int> socketOfPort_ = std::vector<int>(std::size_t{65536}, -1);
  std::size_t liveCount_ = 0;
  // Sockets that restore() gave back, not adopted yet: carried into this run's queue, or
  // left in a passed one.
  struct RestoredSocket {
    std::uint16_t port;
    bool carried;
  };
  std::unordered_map<int, RestoredSocket> restored_;
  std::unique_ptr<Found> found_;  // during restore()
  std::size_t openFileLimit_ = 0;
  std::size_t inFlightBudget_ = 0;
  bool fullSaid_ = false;
  std::vector<std::string> oldNamed_;
  std::size_t oldNamedForgotten_ = 0;
  // Written into each new session's record: of two records of one client, the later.
  std::uint32_t nextOpened_ = 1;
};

}  // namespace relay
