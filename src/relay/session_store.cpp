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
  std::uint32_t unused;
};
static_assert(sizeof(SessionStore::Record) == 64);
static_assert(SessionStore::kTableSize == 65536 * sizeof(SessionStore::Record));

namespace {

// "s" + the client's socket address in hex + "-" + the local address in hex + "-" +
// its interface + "-" + 1 if known: only characters that a store name may hold.
constexpr char kPrefix = 's';
using platform::appendHex;
using platform::readHex;

constexpr std::string_view kQueueNames[] = {"sessions-a", "sessions-b", "sessions-c"};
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

std::size_t inFlightLimit() {
  // NOTE: the kernel refuses to send descriptors (ETOOMANYREFS) once the user has more
  // in flight than its RLIMIT_NOFILE (too_many_unix_fds), unless privileged.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  const auto cur = static_cast<std::size_t>(limit.rlim_cur);
  return cur > kCompactionSlack ? cur - kCompactionSlack : 0;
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
  for (std::string_view q : kQueueNames) {
    if (name == q) {
      return true;
    }
  }
  return false;
}

void SessionStore::writeRecord(void* table, std::uint16_t port, const Owner* owner) {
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
  std::memcpy(reinterpret_cast<unsigned char*>(r) + sizeof r->check,
              reinterpret_cast<const unsigned char*>(&fresh) + sizeof fresh.check,
              sizeof fresh - sizeof fresh.check);
  check.store(checkOf(fresh), std::memory_order_release);
}

std::optional<SessionStore::Owner> SessionStore::readRecord(const void* table, std::uint16_t port) {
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
  return owner;
}

std::vector<SessionStore::Restored> SessionStore::restore(
    const std::vector<platform::ServiceManager::Passed>& own,
    const platform::SocketAddress& upstream, std::vector<std::string> oldNamed) {
  std::lock_guard lock(mutex_);
  inFlightBudget_ = inFlightLimit();
  oldNamed_ = std::move(oldNamed);
  int errnum = 0;
  std::vector<platform::DescriptorQueue> passedQueues;
  std::vector<std::string> passedQueueNames;
  bool tablePassed = false;
  for (const auto& p : own) {
    if (p.name == kTableName && !table_.valid()) {
      table_ = platform::SharedMemory::adopt(p.fd, kTableSize, errnum);
      tablePassed = table_.valid();
    } else if (isQueueName(p.name) && platform::DescriptorQueue::isReceiver(p.fd)) {
      passedQueues.push_back(platform::DescriptorQueue::adoptReceiver(p.fd));
      passedQueueNames.push_back(p.name);
      continue;
    } else {
      ::close(p.fd);
      errnum = EINVAL;
    }
    if (errnum != 0) {
      sayError("descriptor \"" + p.name + "\": not the store's " +
               (p.name == kTableName ? "table" : "queue") + "; closed");
      manager_.forget(p.name);
      errnum = 0;
    }
  }

  // This run's queue, under a name that no passed one has, stored before anything is
  // taken out of the passed ones.
  bool confirmed = false;
  if (enabled()) {
    // The store may still hold an earlier version's sockets: room is made for this
    // run's two descriptors first (those sessions wait in this process meanwhile).
    const std::size_t held = own.size() + oldNamed_.size();
    const std::size_t wanted = tablePassed ? 1 : 2;
    for (;
         held + wanted > kStoreSlots + oldNamedForgotten_ && oldNamedForgotten_ < oldNamed_.size();
         ++oldNamedForgotten_) {
      manager_.forget(oldNamed_[oldNamedForgotten_]);
    }
    if (!table_.valid()) {
      table_ = platform::SharedMemory::create("udp-relay-sessions", kTableSize, errnum);
      if (errnum != 0) {
        sayNotSent("the table", "memfd_create", errnum);
      } else if (errnum = manager_.store(table_.fd(), kTableName); errnum != 0) {
        sayNotSent("the table", "sendmsg", errnum);
      }
    }
    std::string_view name = kQueueNames[0];
    for (std::string_view q : kQueueNames) {
      bool taken = false;
      for (const auto& n : passedQueueNames) {
        taken = taken || n == q;
      }
      if (!taken) {
        name = q;
        break;
      }
    }
    queue_ = platform::DescriptorQueue::create(errnum);
    if (errnum != 0) {
      sayNotSent("the queue", "socketpair", errnum);
    } else if (errnum = manager_.store(queue_.receiver(), name); errnum != 0) {
      sayNotSent("the queue", "sendmsg", errnum);
    } else if (errnum = manager_.barrier(kBarrierWaitMs); errnum != 0) {
      sayNotSent("the queue", "barrier", errnum);
    } else {
      confirmed = table_.valid();
    }
    if (!confirmed) {
      queue_ = platform::DescriptorQueue();
    }
  }

  // Every passed queue read without emptying it: the next start finds them whole if
  // this one dies. A socket is a session's when its port's record is whole and it is
  // connected to the upstream; the first socket of a port is kept.
  std::vector<Restored> restored;
  std::unordered_set<std::uint16_t> seen;
  std::size_t notUdp = 0;
  std::size_t elsewhere = 0;
  for (std::size_t qi = 0; qi < passedQueues.size(); ++qi) {
    const platform::DescriptorQueue& old = passedQueues[qi];
    std::vector<std::vector<int>> messages;
    if (errnum = old.peekAll(messages); errnum != 0) {
      sayNotSent("queue \"" + passedQueueNames[qi] + "\"", "recvmsg", errnum);
    }
    std::vector<int> carry;
    std::vector<std::uint16_t> carryPorts;
    std::size_t carried = 0;  // messages of old whose sessions are in carry
    auto moveCarry = [&](bool last) {
      if (!confirmed || (!last && carry.size() < platform::DescriptorQueue::kMaxPerMessage)) {
        return;
      }
      bool sent = true;
      for (std::size_t from = 0; from < carry.size();
           from += platform::DescriptorQueue::kMaxPerMessage) {
        const std::size_t n =
            std::min(carry.size() - from, platform::DescriptorQueue::kMaxPerMessage);
        sent =
            sendLocked(std::span(carry).subspan(from, n), std::span(carryPorts).subspan(from, n)) &&
            sent;
      }
      // Out of the old queue only once in this one.
      for (; sent && carried > 0; --carried) {
        old.dropFirst();
      }
      carry.clear();
      carryPorts.clear();
    };
    for (const auto& message : messages) {
      for (int fd : message) {
        const platform::UdpSocket::Inspected what = platform::UdpSocket::inspect(fd);
        const std::uint16_t port = what.local.port();
        std::optional<Owner> owner;
        if (!what.udp) {
          ++notUdp;
        } else if (what.remote.key() != upstream.key()) {
          elsewhere += what.remote.family() != AF_UNSPEC ? 1 : 0;
        } else if (table_.valid() && seen.insert(port).second) {
          owner = readRecord(table_.data(), port);
        }
        if (!owner) {
          ::close(fd);
          continue;
        }
        restored.push_back({*owner, fd});
        carry.push_back(fd);
        carryPorts.push_back(port);
        if (confirmed) {
          restored_.emplace(fd, port);
        }
      }
      ++carried;
      moveCarry(false);
    }
    moveCarry(true);
    if (confirmed) {
      manager_.forget(passedQueueNames[qi]);
    }
  }
  if (notUdp > 0) {
    sayError(std::to_string(notUdp) + " descriptors in the queue were no UDP sockets; closed");
  }
  if (elsewhere > 0) {
    sayError(std::to_string(elsewhere) + " stored sockets were connected elsewhere than " +
             upstream.text() + "; closed");
  }
  return restored;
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

bool SessionStore::roomLocked(std::size_t more) const {
  return messages_.size() + 2 < queue_.messageRoom() && queued_ + more <= inFlightBudget_;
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

void SessionStore::sayFullOnce() {
  if (!fullSaid_) {
    fullSaid_ = true;
    sayError("the service manager's store is full (" + std::to_string(capacity_) +
             " sockets): sessions opened from now on end with a restart");
  }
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
      sayFullOnce();
      break;
    }
    if (fds.empty() && !roomLocked(platform::DescriptorQueue::kMaxPerMessage)) {
      // Compaction packs the kept sockets 253 to a message and drops the ended ones;
      // but only where there is something to drop or to pack, or every new session
      // would pay for moving all the others.
      if (deadLocked() > 0 || messages_.size() > liveCount_ / kPackedEnough + 1) {
        compactLocked();
      }
      if (!roomLocked(platform::DescriptorQueue::kMaxPerMessage)) {
        sayFullOnce();
        break;
      }
    }
    const int fd = sess->serverConn.fd();
    sess->storedPort = portOf[i];
    sess->storedLocal = sess->localAddr;
    const Owner owner{sess->clientAddr, sess->storedLocal};
    writeRecord(table_.data(), sess->storedPort, &owner);  // the record first, then the socket
    fds.push_back(fd);
    ports.push_back(sess->storedPort);
    sent.push_back(sess);
    if (fds.size() == platform::DescriptorQueue::kMaxPerMessage) {
      sendCollected();
    }
  }
  sendCollected();
  for (session* sess : sent) {
    setLiveLocked(sess->storedPort, sess->serverConn.fd());
    sess->stored = true;
  }
}

void SessionStore::forget(session& sess) {
  if (!sess.stored) {
    return;
  }
  std::lock_guard lock(mutex_);
  sess.stored = false;
  writeRecord(table_.data(), sess.storedPort, nullptr);
  clearLiveLocked(sess.storedPort);
  if (liveCount_ < capacity_) {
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
      sess.storedPort = it->second;
      sess.storedLocal = sess.localAddr;
      setLiveLocked(it->second, fd);
      restored_.erase(it);
      sess.stored = true;
      return;
    }
  }
  remember(sess);  // stored under an old name: into the queue now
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
