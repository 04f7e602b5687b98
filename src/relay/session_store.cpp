#include "relay/session_store.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/logger.hpp"
#include "platform/udp_socket.hpp"

namespace relay {

// One session's record: written by the one thread that holds the store's lock, read
// by the next run. The check is written last and covers the rest, so that a record
// that a kill -9 left half written is never taken.
struct SessionStore::Record {
  std::uint64_t check;
  unsigned char client[28];  // a sockaddr_in or sockaddr_in6
  std::uint8_t clientLen;
  std::uint8_t known;
  std::uint16_t port;  // the record's own port again
  unsigned char localIp[16];
  std::uint32_t interface;
  std::uint32_t opened;  // the store's count of sessions opened, at this one's opening
};
static_assert(sizeof(SessionStore::Record) == 64);
static_assert(SessionStore::kTableSize == 65536 * sizeof(SessionStore::Record));

namespace {

// "s" + the client's socket address in hex + "-" + the local address in hex + "-" +
// its interface + "-" + 1 if known: only characters that a store name may hold.
constexpr char kPrefix = 's';
using platform::appendHex;
using platform::readHex;

constexpr std::string_view kQueuePrefix = "sessions-";
// NOTE: FileDescriptorStoreMax= of the unit (packaging/udp-relay.service.in) says the
// same: the table, two queues (the old and this run's, for a moment), a spare.
constexpr std::size_t kStoreSlots = 8;
// Descriptors that a compaction has in flight beyond what the queue holds: one carry.
constexpr std::size_t kCompactionSlack = 2 * platform::DescriptorQueue::kMaxPerMessage + 16;
constexpr int kBarrierWaitMs = 5000;
// Ended sessions whose sockets may wait in the queue, holding their ports, before it is
// compacted: a sixteenth of the kept ones, and some.
constexpr std::size_t kDeadFloor = 64;
constexpr std::size_t kDeadShare = 16;
// Kept sockets per message, on average, below which a compaction is worth it for room
// alone: one message per session while sessions open, 253 to a message after.
constexpr std::size_t kPackedEnough = 64;

std::uint64_t checkOf(const SessionStore::Record& r) {
  // FNV-1a over everything but the check, never 0 (an empty record).
  const auto* p = reinterpret_cast<const unsigned char*>(&r) + sizeof r.check;
  std::uint64_t h = 0xcbf29ce484222325ULL ^ 0x7564702d72656c31ULL;  // "udp-rel1"
  for (std::size_t i = 0; i < sizeof r - sizeof r.check; ++i) {
    h = (h ^ p[i]) * 0x100000001b3ULL;
  }
  return h | 1;
}

void sayError(const std::string& text) { platform::logError("Session store error: %v", text); }

void sayNotSent(const std::string& what, const char* syscall, int errnum) {
  sayError(what + ": " + platform::systemError(syscall, errnum).text());
}

// NOTE: the kernel refuses to send descriptors (ETOOMANYREFS) once the user has more
// in flight than its RLIMIT_NOFILE (too_many_unix_fds), unless privileged.
std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::uint16_t localPortOf(int fd) {
  platform::SocketAddress a;
  socklen_t len = platform::SocketAddress::capacity();
  if (::getsockname(fd, a.data(), &len) != 0) {
    return 0;
  }
  a.setSize(len);
  return a.port();
}

}  // namespace

SessionStore::SessionStore(const platform::ServiceManager& manager, std::size_t capacity)
    : manager_(manager), capacity_(capacity) {}

SessionStore::~SessionStore() = default;

bool SessionStore::isQueueName(std::string_view name) {
  return name.size() > kQueuePrefix.size() && name.starts_with(kQueuePrefix) &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz", kQueuePrefix.size()) ==
             std::string_view::npos;
}

std::string SessionStore::queueName(std::size_t index) {
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + index % 26));
    index /= 26;
  } while (index-- > 0);
  return std::string(kQueuePrefix) + letters;
}

void SessionStore::writeRecord(void* table, std::uint16_t port, const Owner* owner,
                               std::uint32_t opened) {
  auto* r = static_cast<Record*>(table) + port;
  std::atomic_ref<std::uint64_t> check(r->check);
  check.store(0, std::memory_order_release);
  if (owner == nullptr) {
    return;
  }
  Record fresh{};
  const std::size_t len = std::min<std::size_t>(owner->client.size(), sizeof fresh.client);
  std::memcpy(fresh.client, owner->client.data(), len);
  fresh.clientLen = static_cast<std::uint8_t>(len);
  fresh.known = owner->local.known ? 1 : 0;
  fresh.port = port;
  std::memcpy(fresh.localIp, &owner->local.ip, sizeof fresh.localIp);
  fresh.interface = owner->local.interface;
  fresh.opened = opened;
  std::memcpy(reinterpret_cast<unsigned char*>(r) + sizeof r->check,
              reinterpret_cast<const unsigned char*>(&fresh) + sizeof fresh.check,
              sizeof fresh - sizeof fresh.check);
  check.store(checkOf(fresh), std::memory_order_release);
}

std::optional<SessionStore::Owner> SessionStore::readRecord(const void* table, std::uint16_t port,
                                                            std::uint32_t* opened) {
  Record r;
  std::memcpy(&r, static_cast<const Record*>(table) + port, sizeof r);
  if (r.check == 0 || r.check != checkOf(r) || r.port != port) {
    return std::nullopt;
  }
  Owner owner;
  owner.client = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(r.client),
                                                       r.clientLen);
  const bool whole = (owner.client.family() == AF_INET && r.clientLen == sizeof(sockaddr_in)) ||
                     (owner.client.family() == AF_INET6 && r.clientLen == sizeof(sockaddr_in6));
  if (!whole || r.known > 1) {
    return std::nullopt;
  }
  std::memcpy(&owner.local.ip, r.localIp, sizeof r.localIp);
  owner.local.interface = r.interface;
  owner.local.known = r.known == 1;
  if (opened != nullptr) {
    *opened = r.opened;
  }
  return owner;
}

// A queue that an earlier run stored, as restore() reads it.
struct SessionStore::PassedQueue {
  std::string name;
  platform::DescriptorQueue queue;
  // The local ports of each message's sockets that are connected to the upstream, in
  // order (a port may be in several queues: copies of one socket).
  std::vector<std::vector<std::uint16_t>> messages;
  std::size_t dropped = 0;  // messages taken out of it, first first
  bool readWhole = false;   // every message peeked
  bool emptied = false;     // every message taken out
  bool forgotten = false;   // taken out of the manager's store as a copy of others
};

// What restore() found of one port: nothing yet, a session, or no session (no whole
// record, or the older of a client's two).
struct SessionStore::Found {
  enum class Kind : std::uint8_t { unseen, session, none };
  std::vector<Kind> kind = std::vector<Kind>(std::size_t{65536}, Kind::unseen);
  std::vector<std::uint8_t> sent = std::vector<std::uint8_t>(std::size_t{65536}, 0);
  bool isSession(std::uint16_t port) const { return kind[port] == Kind::session; }
};

std::vector<SessionStore::Restored> SessionStore::restore(
    const std::vector<platform::ServiceManager::Passed>& own,
    const platform::SocketAddress& upstream, std::vector<std::string> oldNamed) {
  std::lock_guard lock(mutex_);
  openFileLimit_ = openFileLimit();
  inFlightBudget_ = openFileLimit_ > kCompactionSlack ? openFileLimit_ - kCompactionSlack : 0;
  oldNamed_ = std::move(oldNamed);
  bool tablePassed = false;
  std::vector<PassedQueue> passed = takeOwnDescriptors(own, tablePassed);
  // Read before anything changes in the store: a start that dies here leaves it as it
  // found it.
  std::vector<Restored> restored = findSessions(passed, upstream);
  if (enabled() && openOwnQueueLocked(passed, tablePassed)) {
    carryLocked(passed, restored);
  }
  for (const Restored& r : restored) {
    // Not carried: its socket stays in a passed queue, which stays in the store; its
    // record is cleared all the same when its session ends.
    restored_.try_emplace(r.fd, RestoredSocket{r.port, false});
  }
  found_.reset();
  return restored;
}

std::vector<SessionStore::PassedQueue> SessionStore::takeOwnDescriptors(
    const std::vector<platform::ServiceManager::Passed>& own, bool& tablePassed) {
  std::vector<PassedQueue> passed;
  for (const auto& p : own) {
    int errnum = 0;
    if (p.name == kTableName && !table_.valid()) {
      table_ = platform::SharedMemory::adopt(p.fd, kTableSize, errnum);
      tablePassed = table_.valid();
    } else if (isQueueName(p.name) && platform::DescriptorQueue::isReceiver(p.fd)) {
      passed.push_back({p.name, platform::DescriptorQueue::adoptReceiver(p.fd), {}});
    } else {
      ::close(p.fd);
      errnum = EINVAL;
    }
    if (errnum != 0) {
      sayError("descriptor \"" + p.name + "\": not the store's " +
               (p.name == kTableName ? "table" : "queue") + "; closed");
      manager_.forget(p.name);
    }
  }
  return passed;
}

std::vector<SessionStore::Restored> SessionStore::findSessions(
    std::vector<PassedQueue>& passed, const platform::SocketAddress& upstream) {
  // Every passed queue read without emptying it: the next start finds them whole if
  // this one dies. A socket is a session's when its port's record is whole and it is
  // connected to the upstream; the first copy of a port's socket is taken.
  found_ = std::make_unique<Found>();
  Found& found = *found_;
  std::vector<Restored> restored;
  std::vector<std::uint32_t> openedOf;
  std::size_t notUdp = 0;
  std::size_t elsewhere = 0;
  for (PassedQueue& q : passed) {
    std::vector<std::vector<int>> messages;
    if (const int errnum = q.queue.peekAll(messages); errnum != 0) {
      sayNotSent("queue \"" + q.name + "\"", "recvmsg", errnum);
    } else {
      q.readWhole = true;
    }
    for (const auto& message : messages) {
      std::vector<std::uint16_t>& ports = q.messages.emplace_back();
      for (int fd : message) {
        const platform::UdpSocket::Inspected what = platform::UdpSocket::inspect(fd);
        const std::uint16_t port = what.local.port();
        std::optional<Owner> owner;
        std::uint32_t opened = 0;
        if (!what.udp) {
          ++notUdp;
        } else if (what.remote.key() != upstream.key()) {
          elsewhere += what.remote.family() != AF_UNSPEC ? 1 : 0;
        } else {
          ports.push_back(port);
          if (table_.valid() && found.kind[port] == Found::Kind::unseen) {
            owner = readRecord(table_.data(), port, &opened);
            found.kind[port] = owner ? Found::Kind::session : Found::Kind::none;
          }
        }
        if (!owner) {
          ::close(fd);
          continue;
        }
        restored.push_back({*owner, fd, port});
        openedOf.push_back(opened);
      }
    }
  }
  if (notUdp > 0) {
    sayError(std::to_string(notUdp) + " descriptors in the queue were no UDP sockets; closed");
  }
  if (elsewhere > 0) {
    sayError(std::to_string(elsewhere) + " stored sockets were connected elsewhere than " +
             upstream.text() + "; closed");
  }
  return oneForEachClient(std::move(restored), openedOf);
}

std::vector<SessionStore::Restored> SessionStore::oneForEachClient(
    std::vector<Restored> restored, const std::vector<std::uint32_t>& openedOf) {
  // Two sessions of one client: a datagram that waited before the listening group was
  // steered opened one where the kernel's own hash put it, and the client's later
  // datagrams another. The one opened last is the one the client's datagrams reach.
  // Records of an earlier version carry no order: the later in the queues is the later
  // opened.
  auto later = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) >= 0;
  };
  std::unordered_map<platform::AddressKey, std::size_t, platform::AddressKeyHash> chosen;
  std::vector<bool> keep(restored.size(), true);
  for (std::size_t i = 0; i < restored.size(); ++i) {
    auto [it, first] = chosen.try_emplace(restored[i].owner.client.key(), i);
    if (first) {
      continue;
    }
    std::size_t older = it->second;
    if (later(openedOf[i], openedOf[older])) {
      it->second = i;
    } else {
      older = i;
    }
    keep[older] = false;
    const std::uint16_t port = restored[older].port;
    sayError(restored[older].owner.client.text() + ": two stored sessions; the older (port " +
             std::to_string(port) + ") is closed");
    found_->kind[port] = Found::Kind::none;
    if (table_.valid()) {
      writeRecord(table_.data(), port, nullptr);
    }
    ::close(restored[older].fd);
  }
  std::vector<Restored> kept;
  kept.reserve(restored.size());
  bool any = false;
  for (std::size_t i = 0; i < restored.size(); ++i) {
    if (keep[i]) {
      kept.push_back(restored[i]);
      if (!any || later(openedOf[i], nextOpened_)) {
        nextOpened_ = openedOf[i];
      }
      any = true;
    }
  }
  ++nextOpened_;
  return kept;
}

bool SessionStore::openOwnQueueLocked(std::vector<PassedQueue>& passed, bool tablePassed) {
  // The store may still hold an earlier version's sockets: room is made for this run's
  // descriptors first (those sessions wait in this process meanwhile), then queues
  // whose every session is in another passed queue too.
  std::size_t held = (tablePassed ? 1 : 0) + passed.size() + oldNamed_.size();
  const std::size_t wanted = tablePassed ? 1 : 2;
  for (; held + wanted > kStoreSlots && oldNamedForgotten_ < oldNamed_.size();
       ++oldNamedForgotten_, --held) {
    manager_.forget(oldNamed_[oldNamedForgotten_]);
  }
  if (held + wanted > kStoreSlots) {
    // How many passed queues hold each session's socket.
    std::vector<std::uint8_t> holders(std::size_t{65536}, 0);
    auto eachSessionOf = [&](const PassedQueue& q, auto&& f) {
      std::vector<bool> seen(std::size_t{65536}, false);
      for (const auto& ports : q.messages) {
        for (std::uint16_t port : ports) {
          if (found_->isSession(port) && !seen[port]) {
            seen[port] = true;
            f(port);
          }
        }
      }
    };
    for (const PassedQueue& q : passed) {
      eachSessionOf(q, [&](std::uint16_t port) { ++holders[port]; });
    }
    for (PassedQueue& q : passed) {
      bool onlyCopy = false;
      eachSessionOf(q, [&](std::uint16_t port) { onlyCopy = onlyCopy || holders[port] == 1; });
      if (held + wanted > kStoreSlots && q.readWhole && !onlyCopy && sharesNoName(q, passed)) {
        eachSessionOf(q, [&](std::uint16_t port) { --holders[port]; });
        manager_.forget(q.name);
        q.forgotten = true;
        --held;
      }
    }
  }
  if (held + wanted > kStoreSlots) {
    sayError("the service manager's store is full (" + std::to_string(kStoreSlots) +
             " descriptors): the sessions found stay where they are; sessions opened from now "
             "on end with a restart");
    return false;
  }
  int errnum = 0;
  if (!table_.valid()) {
    table_ = platform::SharedMemory::create("udp-relay-sessions", kTableSize, errnum);
    if (errnum != 0) {
      sayNotSent("the table", "memfd_create", errnum);
    } else if (errnum = manager_.store(table_.fd(), kTableName); errnum != 0) {
      sayNotSent("the table", "sendmsg", errnum);
    }
  }
  // A name that no passed queue has: the removal of a passed queue by its name must
  // never take this one with it.
  std::string name;
  for (std::size_t i = 0; name.empty(); ++i) {
    name = queueName(i);
    for (const PassedQueue& q : passed) {
      if (q.name == name) {
        name.clear();
        break;
      }
    }
  }
  queue_ = platform::DescriptorQueue::create(errnum);
  if (errnum != 0) {
    sayNotSent("the queue", "socketpair", errnum);
  } else if (errnum = manager_.store(queue_.receiver(), name); errnum != 0) {
    sayNotSent("the queue", "sendmsg", errnum);
  } else if (errnum = manager_.barrier(kBarrierWaitMs); errnum != 0) {
    sayNotSent("the queue", "barrier", errnum);
  }
  if (errnum != 0 || !table_.valid()) {
    queue_ = platform::DescriptorQueue();
    return false;
  }
  return true;
}

bool SessionStore::sharesNoName(const PassedQueue& q, const std::vector<PassedQueue>& passed) {
  for (const PassedQueue& other : passed) {
    if (&other != &q && other.name == q.name) {
      return false;
    }
  }
  return true;
}

void SessionStore::carryLocked(std::vector<PassedQueue>& passed,
                               const std::vector<Restored>& restored) {
  Found& found = *found_;
  std::vector<int> fdOfPort(std::size_t{65536}, -1);
  for (const Restored& r : restored) {
    fdOfPort[r.port] = r.fd;
  }
  // Each passed queue's sessions, a message's worth at a time, into this run's queue;
  // a passed queue's messages leave it only once every session of theirs is here, and
  // the queue leaves the store only once all of them have.
  bool failed = false;
  std::vector<int> carry;
  std::vector<std::uint16_t> carryPorts;
  // Sends what is collected, a whole message at a time; whole: the rest too.
  auto flush = [&](bool whole) {
    std::size_t from = 0;
    for (;
         !failed && carry.size() - from >= (whole ? 1 : platform::DescriptorQueue::kMaxPerMessage);
         from += std::min(carry.size() - from, platform::DescriptorQueue::kMaxPerMessage)) {
      const std::size_t n =
          std::min(carry.size() - from, platform::DescriptorQueue::kMaxPerMessage);
      const auto ports = std::span(carryPorts).subspan(from, n);
      if (!sendLocked(std::span(carry).subspan(from, n), ports)) {
        failed = true;  // said; the rest stay where they are
        break;
      }
      for (std::uint16_t port : ports) {
        found.sent[port] = 1;
        restored_[fdOfPort[port]] = RestoredSocket{port, true};
      }
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(from));
    carryPorts.erase(carryPorts.begin(), carryPorts.begin() + static_cast<std::ptrdiff_t>(from));
  };
  auto dropCarried = [&](PassedQueue& q) {
    for (; q.dropped < q.messages.size(); ++q.dropped) {
      for (std::uint16_t port : q.messages[q.dropped]) {
        if (found.isSession(port) && found.sent[port] == 0) {
          return;
        }
      }
      q.queue.dropFirst();
    }
  };
  for (PassedQueue& q : passed) {
    if (q.forgotten) {
      continue;  // its sessions are in another passed queue
    }
    for (std::size_t m = 0; m < q.messages.size() && !failed; ++m) {
      for (std::uint16_t port : q.messages[m]) {
        if (found.isSession(port) && found.sent[port] == 0 &&
            std::find(carryPorts.begin(), carryPorts.end(), port) == carryPorts.end()) {
          carry.push_back(fdOfPort[port]);
          carryPorts.push_back(port);
        }
      }
      if (carry.size() >= platform::DescriptorQueue::kMaxPerMessage) {
        flush(false);
        dropCarried(q);
      }
    }
    flush(true);
    dropCarried(q);
    q.emptied = q.readWhole && q.dropped == q.messages.size();
  }
  // A name leaves the store once every queue of that name is empty.
  for (std::size_t i = 0; i < passed.size(); ++i) {
    bool first = true;
    bool allEmpty = true;
    bool anyHeld = false;
    for (std::size_t j = 0; j < passed.size(); ++j) {
      if (passed[j].name == passed[i].name) {
        first = first && j >= i;
        allEmpty = allEmpty && (passed[j].emptied || passed[j].forgotten);
        anyHeld = anyHeld || !passed[j].forgotten;
      }
    }
    if (first && allEmpty && anyHeld) {
      manager_.forget(passed[i].name);
    }
  }
}

void SessionStore::finishMigration() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    names.assign(oldNamed_.begin() + static_cast<std::ptrdiff_t>(oldNamedForgotten_),
                 oldNamed_.end());
    oldNamed_.clear();
    oldNamedForgotten_ = 0;
  }
  if (names.empty() || !enabled()) {
    return;
  }
  // Each removal costs the manager time in proportion to its store: one at a time,
  // with a pause, on a thread of its own so that relaying goes on meanwhile.
  std::thread([this, names = std::move(names)] {
    for (const std::string& name : names) {
      if (const int errnum = manager_.forget(name); errnum != 0) {
        sayNotSent("descriptor \"" + name + "\"", "sendmsg", errnum);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

SessionStore::Bound SessionStore::boundLocked(std::size_t more) const {
  if (messages_.size() + 2 >= queue_.messageRoom()) {
    return Bound::messages;
  }
  return queued_ + more > inFlightBudget_ ? Bound::inFlight : Bound::none;
}

bool SessionStore::sendLocked(std::span<const int> fds, std::span<const std::uint16_t> ports) {
  int errnum = queue_.send(fds);
  if (errnum == 0) {
    messages_.emplace_back(ports.begin(), ports.end());
    queued_ += fds.size();
    return true;
  }
  sayNotSent(std::to_string(fds.size()) + " sessions", "sendmsg", errnum);
  return false;
}

void SessionStore::compactLocked() {
  // Every kept session's socket is sent again at the end of the queue, a message's
  // worth at a time, before the messages that held it are dropped: the queue holds each
  // kept socket at every moment, and at most one carry more than it holds.
  std::size_t remaining = messages_.size();
  std::vector<int> carry;
  std::vector<std::uint16_t> carryPorts;
  std::vector<bool> moved(std::size_t{65536});
  while (remaining > 0) {
    carry.clear();
    carryPorts.clear();
    std::size_t k = 0;
    while (k < remaining && carry.size() < platform::DescriptorQueue::kMaxPerMessage) {
      for (std::uint16_t port : messages_[k]) {
        if (isLiveLocked(port) && !moved[port]) {
          moved[port] = true;
          carry.push_back(socketOfPort_[port]);
          carryPorts.push_back(port);
        }
      }
      ++k;
    }
    for (std::size_t from = 0; from < carry.size();
         from += platform::DescriptorQueue::kMaxPerMessage) {
      const std::size_t n =
          std::min(carry.size() - from, platform::DescriptorQueue::kMaxPerMessage);
      if (!sendLocked(std::span(carry).subspan(from, n), std::span(carryPorts).subspan(from, n))) {
        return;  // said; what is queued stays as it is
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      queue_.dropFirst();
      queued_ -= messages_.front().size();
      messages_.pop_front();
    }
    remaining -= k;
  }
}

void SessionStore::setLiveLocked(std::uint16_t port, int fd) {
  if (socketOfPort_[port] < 0) {
    ++liveCount_;
  }
  socketOfPort_[port] = fd;
}

void SessionStore::clearLiveLocked(std::uint16_t port) {
  if (socketOfPort_[port] >= 0) {
    --liveCount_;
  }
  socketOfPort_[port] = -1;
}

void SessionStore::sayFullOnce(Bound bound) {
  if (fullSaid_) {
    return;
  }
  fullSaid_ = true;
  std::string what;
  switch (bound) {
    case Bound::capacity:
      what = "the store keeps at most " + std::to_string(capacity_) + " sessions";
      break;
    case Bound::messages:
      what = "the queue's send buffer is full (" + std::to_string(queue_.messageRoom()) +
             " messages; net.core.wmem_max)";
      break;
    case Bound::inFlight:
    case Bound::none:
      what = "the descriptors in flight reached the open-file limit (" +
             std::to_string(openFileLimit_) + ")";
      break;
  }
  sayError(what + ": sessions opened from now on end with a restart");
}

void SessionStore::remember(std::span<session* const> fresh) {
  if (!enabled() || fresh.empty()) {
    return;
  }
  // The ports are asked of the kernel before the lock, which the other workers wait on.
  std::vector<std::uint16_t> portOf(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    session& sess = *fresh[i];
    portOf[i] = sess.ownPort != 0 ? sess.ownPort : localPortOf(sess.serverConn.fd());
  }
  std::lock_guard lock(mutex_);
  if (!queue_.valid()) {
    return;  // said at start-up
  }
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  std::vector<session*> sent;
  auto sendCollected = [&] {
    if (!fds.empty() && !sendLocked(fds, ports)) {
      for (std::uint16_t port : ports) {
        writeRecord(table_.data(), port, nullptr);
      }
      sent.resize(sent.size() - fds.size());
    }
    fds.clear();
    ports.clear();
  };
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    session* sess = fresh[i];
    if (liveCount_ + fds.size() >= capacity_) {
      sayFullOnce(Bound::capacity);
      break;
    }
    if (fds.empty() && boundLocked(platform::DescriptorQueue::kMaxPerMessage) != Bound::none) {
      // Compaction packs the kept sockets 253 to a message and drops the ended ones;
      // but only where there is something to drop or to pack, or every new session
      // would pay for moving all the others.
      if (deadLocked() > 0 || messages_.size() > liveCount_ / kPackedEnough + 1) {
        compactLocked();
      }
      if (const Bound bound = boundLocked(platform::DescriptorQueue::kMaxPerMessage);
          bound != Bound::none) {
        sayFullOnce(bound);
        break;
      }
    }
    const int fd = sess->serverConn.fd();
    sess->store.port = portOf[i];
    sess->store.local = sess->localAddr;
    const Owner owner{sess->clientAddr, sess->store.local};
    // The record first, then the socket.
    writeRecord(table_.data(), sess->store.port, &owner, nextOpened_++);
    fds.push_back(fd);
    ports.push_back(sess->store.port);
    sent.push_back(sess);
    if (fds.size() == platform::DescriptorQueue::kMaxPerMessage) {
      sendCollected();
    }
  }
  sendCollected();
  for (session* sess : sent) {
    setLiveLocked(sess->store.port, sess->serverConn.fd());
    sess->store.held = true;
  }
}

void SessionStore::forget(session& sess) {
  if (!sess.store.held) {
    return;
  }
  std::lock_guard lock(mutex_);
  sess.store.held = false;
  writeRecord(table_.data(), sess.store.port, nullptr);
  clearLiveLocked(sess.store.port);
  if (liveCount_ < capacity_ &&
      boundLocked(platform::DescriptorQueue::kMaxPerMessage) == Bound::none) {
    fullSaid_ = false;
  }
  // The ended sessions' sockets hold their ports while they wait in the queue.
  if (deadLocked() > liveCount_ / kDeadShare + kDeadFloor) {
    compactLocked();
  }
}

void SessionStore::adopt(session& sess) {
  {
    std::lock_guard lock(mutex_);
    const int fd = sess.serverConn.fd();
    auto it = restored_.find(fd);
    if (it != restored_.end()) {
      sess.store.port = it->second.port;
      sess.store.local = sess.localAddr;
      if (it->second.carried) {
        setLiveLocked(it->second.port, fd);
      }
      restored_.erase(it);
      sess.store.held = true;
      return;
    }
  }
  remember(sess);  // stored under an old name: into the queue now
}

std::size_t SessionStore::endedHeld() const {
  std::lock_guard lock(mutex_);
  return deadLocked();
}

std::size_t SessionStore::kept() const {
  std::lock_guard lock(mutex_);
  return liveCount_;
}

std::size_t SessionStore::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::size_t SessionStore::messagesQueued() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::string SessionStore::nameOf(const platform::SocketAddress& client,
                                 const platform::LocalAddress& local) {
  std::string name(1, kPrefix);
  appendHex(name, client.data(), client.size());
  name += '-';
  appendHex(name, &local.ip, sizeof local.ip);
  name += '-' + std::to_string(local.interface) + '-' + (local.known ? '1' : '0');
  return name;
}

std::optional<SessionStore::Owner> SessionStore::parseName(std::string_view name) {
  if (name.empty() || name[0] != kPrefix) {
    return std::nullopt;
  }
  const std::size_t a = name.find('-');
  const std::size_t b = a == std::string_view::npos ? a : name.find('-', a + 1);
  const std::size_t c = b == std::string_view::npos ? b : name.find('-', b + 1);
  if (c == std::string_view::npos || c + 2 != name.size()) {
    return std::nullopt;
  }
  const std::string_view clientHex = name.substr(1, a - 1);
  Owner owner;
  unsigned char raw[platform::SocketAddress::capacity()] = {};
  const std::size_t rawLen = clientHex.size() / 2;
  if (rawLen < sizeof(sa_family_t) || rawLen > sizeof raw || !readHex(clientHex, raw, rawLen) ||
      !readHex(name.substr(a + 1, b - a - 1), &owner.local.ip, sizeof owner.local.ip)) {
    return std::nullopt;
  }
  owner.client = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(raw),
                                                       static_cast<socklen_t>(rawLen));
  const bool whole = (owner.client.family() == AF_INET && rawLen == sizeof(sockaddr_in)) ||
                     (owner.client.family() == AF_INET6 && rawLen == sizeof(sockaddr_in6));
  const std::string_view iface = name.substr(b + 1, c - b - 1);
  // Up to 10 digits, as nameOf writes an interface index of any size.
  if (!whole || iface.empty() || iface.size() > 10 ||
      iface.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(std::string(iface));
  if (number > std::numeric_limits<unsigned>::max()) {
    return std::nullopt;
  }
  owner.local.interface = static_cast<unsigned>(number);
  owner.local.known = name.back() == '1';
  return owner;
}

}  // namespace relay
