// One relay worker under random traffic and random failures, on either data path: many
// clients on loopback (IPv4 and IPv6, some switching the relay address they send to),
// sessions taken back from a store and opened afresh, ending by either side's silence
// and by failed receives, and failures injected at random into the relay's sends and
// receives (tests/support/syscall_faults.hpp). After every round of traffic, checked
// against what the peers saw, what the wrapped system calls did, the worker's counters
// and its log lines:
// - a datagram reaches the upstream whole, once, after those its client sent before it,
//   on its client's session's port: a port carries one client's datagrams while that
//   session may live, and a client has one session at a time;
// - a reply reaches the client of the session it was sent to, whole, once, in order,
//   from the address that client sent to last; one that reached the session's socket
//   while the session certainly lived is relayed;
// - a datagram is not sent again once it left, nor after a failure that took no ICMP
//   report, and is sent again after one that did; each that did not leave is counted
//   lost by its cause, with its one log line;
// - the worker counts what the peers saw; every session ends once its client is silent;
//   the worker's poller watches no socket that it closed;
// - the worker tells the kernel's fast path (played by a stand-in that carries, a model
//   of the program's gate) of exactly the sessions it made or took back: one entry per
//   session socket's port, for that session's client, ended before its socket is
//   closed, and none left at the end; what the stand-in carried counts as relayed, and
//   every check above holds of it too (order across the hand-over to the kernel, the
//   kernel's times in the sweeps and deadlines).
//
// RELAY_SIMULATION_SEED=N draws the same traffic and fails the same datagrams' sends
// again; what else meets a failure, and when sessions end, follows timing.
// RELAY_SIMULATION_SECONDS bounds the time spent starting rounds (20 by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fastpath/fast_path_layout.h"
#include "fastpath/gate_words.hpp"
#include "platform/service_manager.hpp"
#include "relay/kernel_path.hpp"
#include "relay/relay_worker.hpp"
#include "relay/session_store.hpp"
#include "support/peers.hpp"
#include "support/syscall_faults.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Call;

constexpr auto kTimeout = 500ms;
constexpr auto kCleanup = 150ms;
// A reply is owed to its client when it reached its session's socket this long before
// the earliest moment the session may have ended. The sweep drops what waits, so the
// loop must have had time to read it first; at a deadline the reader looks at the
// socket, so there only the way through loopback counts.
constexpr auto kSweepMargin = kTimeout / 2;
constexpr auto kDeadlineMargin = 10ms;
// Traffic is quiet when nothing changed for kSettle with everything sent accounted
// for, or for kQuiet in any case; a round waits kRoundBound at most.
constexpr auto kSettle = 5ms;
constexpr auto kQuiet = 40ms;
constexpr auto kRoundBound = 5s;
constexpr std::uint64_t kMaxRounds = 100000;

constexpr std::size_t kFreshClients = 400;
// More than the 1,024 entries of the loop's ring: all taken up before the loop runs.
constexpr std::size_t kAdoptedWanted = 1200;
constexpr std::size_t kMaxIpv4Payload = 65507;  // what an IPv4 socket sends at most
constexpr std::size_t kMaxIpv6Payload = 65527;
constexpr std::size_t kMaxDatagramsPerRound = 400;
constexpr std::size_t kRepliesPerSessionRound = 8;
constexpr std::size_t kReplyBytesPerSessionRound = 96 << 10;  // well within its socket's buffer
constexpr std::size_t kMaxViolationsShown = 40;

// ---- Payloads: who sent it, its number, its length and a checksum of the rest.

constexpr std::uint32_t kDatagramMagic = 0x44534d31;  // a client's datagram
constexpr std::uint32_t kReplyMagic = 0x52534d31;     // the upstream's reply to a client
constexpr std::uint32_t kMarkerMagic = 0x4d534d31;    // sent after a reply: it is delivered

struct Header {
  std::uint32_t magic;
  std::uint32_t client;
  std::uint32_t seq;
  std::uint32_t length;
  std::uint32_t checksum;
  std::uint32_t aux;  // a datagram's round; the port a reply was sent to
};
// Shorter payloads are blank: they are counted, not told apart.
constexpr std::size_t kHeaderBytes = sizeof(Header);

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint32_t checksumOf(const std::byte* p, std::size_t n) {
  std::uint64_t h = mix(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, n - i);
  h = mix(h ^ w);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Writes a payload of len bytes: the header if it fits, then bytes that follow from it.
void fillPayload(std::byte* out, std::size_t len, Header h) {
  std::uint64_t state = mix((std::uint64_t{h.magic} << 32 | h.client) ^ mix(h.seq));
  for (std::size_t i = 0; i < len; i += 8) {
    state = mix(state);
    std::memcpy(out + i, &state, std::min<std::size_t>(8, len - i));
  }
  if (len >= kHeaderBytes) {
    h.length = static_cast<std::uint32_t>(len);
    h.checksum = checksumOf(out + kHeaderBytes, len - kHeaderBytes);
    std::memcpy(out, &h, sizeof h);
  }
}

std::optional<Header> peekHeader(std::span<const std::byte> bytes) {
  if (bytes.size() < kHeaderBytes) {
    return std::nullopt;
  }
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

bool intact(std::span<const std::byte> bytes, const Header& h) {
  return h.length == bytes.size() &&
         h.checksum == checksumOf(bytes.data() + kHeaderBytes, bytes.size() - kHeaderBytes);
}

// ---- The relay's addresses, as clients send to them and see replies come from.

enum : std::uint8_t { kFirst4, kSecond4, kLoopback6, kElsewhere };
const char* const kRelayIps[] = {"127.0.0.1", "127.0.0.2", "::1"};

std::uint8_t relayAddressOf(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    const std::uint32_t ip = ntohl(in.sin_addr.s_addr);
    return ip == 0x7f000001 ? kFirst4 : ip == 0x7f000002 ? kSecond4 : kElsewhere;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
  return from.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) ? kLoopback6
                                                                            : kElsewhere;
}

std::uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// What the kernel dropped for want of room in its per-CPU input queues, on every CPU:
// a datagram on loopback waits there between its send and its socket, and a machine
// busy with other work can lose one there that no socket and no call sees.
std::uint64_t backlogDrops() {
  std::ifstream in("/proc/net/softnet_stat");
  std::uint64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string processed;
    std::string dropped;
    if (fields >> processed >> dropped) {
      sum += std::stoull(dropped, nullptr, 16);
    }
  }
  return sum;
}

// What a socket dropped for want of room, as the kernel counts it now. The worker learns
// its listening socket's count only with the next datagram that socket delivers.
std::uint64_t socketDrops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

std::uint16_t localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? portOf(a) : 0;
}

// The inode of the file that descriptor fd names, or 0: read through /proc, without
// touching a descriptor that another thread may be closing just then.
ino_t inodeOf(int fd) {
  struct stat st {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two loopback addresses of this run's own, for the upstream and the IPv4 clients:
// other processes' traffic on loopback (another test's, a benchmark's) goes to
// 127.0.0.1, and may find ports that this run's sockets hold there.
std::pair<std::string, std::string> ownLoopbackAddresses() {
  std::random_device fresh;
  const unsigned a = 1 + fresh() % 254;
  const unsigned b = 1 + fresh() % 254;
  const unsigned c = 1 + fresh() % 253;
  const std::string net = "127." + std::to_string(a) + "." + std::to_string(b) + ".";
  return {net + std::to_string(c), net + std::to_string(c + 1)};
}

// The largest receive buffer this process may give a socket of its own.
void growReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

int receiveBuffer(int fd) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len);
  return bytes;
}

// Keeps the calling thread on one CPU while it lives. Loopback hands each datagram to
// the sending CPU's queue, so a sender that moved between CPUs could see its datagrams
// overtake each other before any relay saw them.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu) {
    saved_ = ::sched_getaffinity(0, sizeof was_, &was_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToCpu() {
    if (saved_) {
      ::sched_setaffinity(0, sizeof was_, &was_);
    }
  }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  cpu_set_t was_{};
  bool saved_ = false;
};

std::vector<int> allowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) {
        cpus.push_back(i);
      }
    }
  }
  return cpus.empty() ? std::vector<int>{0} : cpus;
}

// One of the relay's addresses as the listening socket reports where a datagram went.
in6_addr relayAddress(std::uint8_t which) {
  const std::string text = which == kLoopback6 ? "::1" : "::ffff:" + std::string(kRelayIps[which]);
  in6_addr a{};
  inet_pton(AF_INET6, text.c_str(), &a);
  return a;
}

// ---- The test's receiving ends.

struct Arrival {
  std::uint32_t socket;  // which of the tap's sockets took it
  std::uint16_t port;    // its sender's
  std::uint8_t from;     // its sender's address, as one of the relay's
  std::uint32_t bytes;
  std::optional<Header> header;  // none: blank
  bool intact;
  Clock::time_point at;
};

// Takes every datagram that reaches its sockets as soon as it arrives, on a thread of
// its own, checks its payload, and hands them over in the order each socket got them;
// counts what the system dropped for want of buffer room.
class Tap {
 public:
  explicit Tap(std::vector<int> fds) : fds_(std::move(fds)), drops_(fds_.size(), 0) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fds_[i], &ev);
    }
  }
  ~Tap() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(epollFd_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  std::vector<Arrival> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(arrivals_, {});
  }
  std::uint64_t drops() {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (std::uint32_t d : drops_) {
      sum += d;
    }
    return sum;
  }

 private:
  void run() {
    std::vector<std::byte> buffer(65536);
    epoll_event events[64];
    while (!stop_.load()) {
      const int n = ::epoll_wait(epollFd_, events, 64, 20);
      for (int i = 0; i < n; ++i) {
        drain(static_cast<std::size_t>(events[i].data.u64), buffer);
      }
    }
  }
  void drain(std::size_t i, std::vector<std::byte>& buffer) {
    // Bounded: what is left waits for the next wake-up, the watch being level-triggered.
    for (int k = 0; k < 256; ++k) {
      sockaddr_storage from{};
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))];
      msghdr h{};
      h.msg_name = &from;
      h.msg_namelen = sizeof from;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fds_[i], &h, MSG_DONTWAIT);
      if (n < 0) {
        return;
      }
      const std::span<const std::byte> bytes(buffer.data(), static_cast<std::size_t>(n));
      Arrival a{static_cast<std::uint32_t>(i),
                portOf(from),
                relayAddressOf(from),
                static_cast<std::uint32_t>(n),
                peekHeader(bytes),
                false,
                Clock::now()};
      a.intact = a.header && intact(bytes, *a.header);
      std::lock_guard lock(mutex_);
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&drops_[i], CMSG_DATA(c), sizeof(std::uint32_t));
        }
      }
      arrivals_.push_back(a);
    }
  }

  const std::vector<int> fds_;
  int epollFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;     // guarded by mutex_
  std::vector<std::uint32_t> drops_;  // guarded by mutex_
};

// ---- The service manager's side of the descriptor store, as the relay sees it.

// Holds the descriptors it is given, under their names, and gives one up when told,
// at the end of the round: meanwhile an ended session's socket stays open, as epoll
// keeps watching a file that is still open somewhere, and what reaches it must reach
// no client.
class StoreStandIn {
 public:
  StoreStandIn() {
    static std::atomic<int> made{0};
    address_ = "@udp-relay-simulation-" + std::to_string(::getpid()) + "-" +
               std::to_string(made.fetch_add(1));
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, address_.data() + 1, address_.size() - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    ok_ = sock_ >= 0 && ::bind(sock_, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    if (ok_) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~StoreStandIn() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    release();
    for (const auto& [name, fd] : held_) {
      ::close(fd);
    }
    ::close(sock_);
  }
  StoreStandIn(const StoreStandIn&) = delete;
  StoreStandIn& operator=(const StoreStandIn&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // Closes what it was told to give up.
  void release() {
    std::lock_guard lock(mutex_);
    for (int fd : std::exchange(released_, {})) {
      ::close(fd);
    }
  }

 private:
  void serve() {
    std::vector<char> buffer(4096);
    while (!stop_.load()) {
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) {
        continue;
      }
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(sock_, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        continue;
      }
      std::vector<int> fds;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
          }
        }
      }
      take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), fds);
    }
  }
  // FDSTORE=1 with FDNAME=, or FDSTOREREMOVE=1 with FDNAME=, among other lines.
  void take(std::string_view message, std::vector<int>& fds) {
    const auto at = message.find("FDNAME=");
    std::string name(at == std::string_view::npos ? "" : message.substr(at + 7));
    name = name.substr(0, name.find('\n'));
    std::lock_guard lock(mutex_);
    if (message.find("FDSTOREREMOVE=1") != std::string_view::npos) {
      if (auto it = held_.find(name); it != held_.end()) {
        released_.push_back(it->second);
        held_.erase(it);
      }
    } else if (message.find("FDSTORE=1") != std::string_view::npos && !fds.empty() &&
               held_.emplace(name, fds.front()).second) {
      fds.erase(fds.begin());
    }
    for (int fd : fds) {
      ::close(fd);  // one it holds already: the manager keeps no copy twice
    }
  }

  std::string address_;
  int sock_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> held_;  // guarded by mutex_
  std::vector<int> released_;                  // guarded by mutex_
};

// ---- What the test knows of each datagram, session and client.

// What became of one datagram that the relay took, as the wrapped system calls and
// its peer saw it.
struct Fate {
  std::uint8_t attempts = 0;
  std::uint8_t reports = 0;  // attempts that failed with an ICMP report's error
  bool lastOk = false;
  bool lastKnown = true;
  bool lastReport = false;
  int lastErr = 0;
  std::uint16_t failedOn = 0;  // the port of the socket its last failed send was on
  bool arrived = false;
  bool received = false;  // a datagram, delivered by the listening socket to the relay

  bool lost() const { return attempts > 0 && lastKnown && !lastOk; }
};

struct Sent {            // one client datagram
  Clock::time_point at;  // just before it was sent: no relay can have seen it earlier
  std::uint32_t bytes;
  std::uint8_t to;
  bool blank;
  Fate fate;
};

struct ReplySent {           // one reply of the upstream
  Clock::time_point before;  // no relay can have read it earlier
  Clock::time_point after;   // in its session's socket by then
  std::int64_t session;
  std::uint32_t bytes;
  std::uint64_t round;
  std::uint8_t from;  // where it must come from
  bool blank;
  bool plannedOwed;
  // When it was in its socket at the latest, as the marker sent after it shows: loopback
  // delivers one CPU's datagrams in the order sent.
  std::optional<Clock::time_point> inSocketBy;
  Fate fate;
};

// One session as the upstream saw it: a client on a port. Its times are lower bounds
// of the relay's own readings of the clock, so that the earliest moment the relay may
// have ended it follows from them.
struct Session {
  Session(std::uint32_t owner, std::uint16_t on, bool wasAdopted, Clock::time_point opened)
      : client(owner),
        port(on),
        adopted(wasAdopted),
        openedAfter(opened),
        clientActiveAfter(opened) {}

  std::uint32_t client;
  std::uint16_t port;
  bool adopted;
  Clock::time_point openedAfter;
  Clock::time_point clientActiveAfter;        // its client's last datagram that it took
  Clock::time_point repliedAfter{};           // the last reply that it relayed
  std::optional<Clock::time_point> failedAt;  // a receive on it was made to fail
  std::uint64_t budgetRound = 0;
  std::size_t repliesInRound = 0;
  std::size_t bytesInRound = 0;

  Clock::time_point clientSilenceBound() const { return clientActiveAfter + kTimeout; }
  Clock::time_point upstreamSilenceBound() const {
    return std::max(openedAfter, repliedAfter) + kTimeout;
  }
  // Whether the relay cannot have ended it by then.
  bool livedAt(Clock::time_point t) const {
    Clock::time_point end = std::min(clientSilenceBound(), upstreamSilenceBound());
    if (failedAt) {
      end = std::min(end, *failedAt);
    }
    return t + 1ms < end;
  }
  // Whether a reply sent by then would be owed to its client.
  bool owesReplyAt(Clock::time_point after) const {
    return !failedAt && after + kDeadlineMargin < upstreamSilenceBound() &&
           after + kSweepMargin < clientSilenceBound();
  }
  // Whether the reply must reach its client: it was in the socket before the session
  // could end for either side's silence.
  bool owes(const ReplySent& r) const {
    const Clock::time_point in = r.inSocketBy ? *r.inSocketBy : r.after + kDeadlineMargin;
    return !failedAt && in < upstreamSilenceBound() &&
           r.after + kSweepMargin < clientSilenceBound();
  }
};

enum class Mode : std::uint8_t {
  chatty,  // the upstream answers most datagrams
  late,    // it answers only just before the session would end for its silence
  mute,    // it never answers: the session ends by the upstream's silence
};

struct Client {
  std::uint32_t id;
  int fd;
  bool v6;
  ino_t inode;       // of its socket: no one else may close it
  std::string text;  // as the relay's log lines write it
  std::uint8_t to;   // where it sends now
  // Where its replies come from: the address of its last datagram that the relay
  // took. While switching, a datagram sent since its last change of address has yet
  // to be seen taken, and it is sent no replies.
  std::uint8_t replyFrom;
  bool switching = false;
  std::uint32_t switchSeq = 0;
  std::int64_t lastTaken = -1;
  Mode mode = Mode::chatty;
  Clock::time_point asleepUntil{};
  std::uint64_t firstRound = 0;  // adopted: the round it first sends in
  std::vector<Sent> sent;
  std::int64_t lastSeen = -1;  // its last datagram seen at the upstream
  std::int64_t session = -1;   // the session the upstream saw it on last
  std::vector<ReplySent> replies;
  std::int64_t lastReplySeen = -1;
  std::uint64_t blankRepliesSeen = 0;
};

// What the seam saw: a send's outcome, or a failure chosen for another call.
struct SeamEvent {
  enum class Kind : std::uint8_t {
    toUpstream,
    toClient,
    dialFailure,
    readFailure,
    receiveFailure,
    received,  // a client's datagram, delivered to the relay by its listening socket
  };
  Kind kind;
  std::uint32_t magic;
  std::uint32_t client;
  std::uint32_t seq;
  int errnum;
  bool injected;
  std::uint16_t port;
  Clock::time_point at;
};

// What the relay's sends are made to fail with. Upstream: errors of an ICMP report that
// the send took, so that its datagram did not leave, and the send's own failures.
constexpr int kUpstreamSendErrors[] = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH,
                                       EAGAIN,       ENOBUFS,      EPERM};
constexpr int kClientSendErrors[] = {EAGAIN, ENOBUFS, EPERM};

bool takesReport(int errnum, bool injected) {
  return injected && (errnum == ECONNREFUSED || errnum == EHOSTUNREACH || errnum == ENETUNREACH);
}

thread_local bool onWorkerThread = false;

std::uint64_t seedFromEnvironment() {
  if (const char* s = std::getenv("RELAY_SIMULATION_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 0);
  }
  std::random_device fresh;
  return std::uint64_t{fresh()} << 32 | fresh();
}

Clock::duration roundsBudget() {
  if (const char* s = std::getenv("RELAY_SIMULATION_SECONDS"); s != nullptr && *s != '\0') {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(s)));
  }
  return 20s;
}

// The descriptors of epoll instances this process has open.
std::unordered_set<int> epollDescriptors() {
  std::unordered_set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "anon_inode:[eventpoll]") {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

// The kernel's fast path as the worker sees it: a model of the tc program's gate
// (fastpath/fast_path_layout.h) that carries datagrams itself, and a check of what it is
// told. A session whose client and upstream are of one family and whose client's
// relay address is known has entries: its client's datagrams to that address, and its
// upstream's replies to its port. Each direction has the program's gate: open, it
// carries the datagram to its peer at once (from the session's port to the upstream;
// from the address the client sent to, on the relay's port, to the client) and stamps
// it; waiting, it counts the datagram and sends it up, a client's marked with its count
// (the mark is given on receipt, through the wrapped recvmmsg), and opens at the next
// datagram once the relay said it took exactly that many (a client's, by their marks;
// replies, by the count read before the session's socket was seen empty). A client
// seen at another of the relay's addresses moves its entry there, waiting again in a
// new epoch; a mark of another epoch than its direction's opens nothing. The test's own threads
// send through it, as the wire would; what it carries leaves from the worker's CPU, as the device's
// queue behind the relay's own sends.
//
// It checks: entries are made for sessions whose socket is open and connected to the
// upstream, one per local port; a datagram taken is of a session that has its entry,
// for that session's client; an entry ends before its socket is closed, once.
class CheckingKernelPath final : public relay::KernelPath {
 public:
  CheckingKernelPath(const platform::SocketAddress& upstream, int listeningFd, int workerCpu)
      : upstream_(upstream.text()),
        upstreamFamily_(familyOf(upstream)),
        listeningFd_(listeningFd),
        workerCpu_(workerCpu) {}

  void sessionOpened(relay::session& sess, bool restored) override {
    const std::uint16_t port = sess.serverConn.localAddress().port();
    if (!isOpen(sess.serverConn.fd()) || sess.serverConn.remoteAddress().text() != upstream_) {
      violation("an entry for a socket that is not an open one connected to the upstream");
      return;
    }
    std::lock_guard lock(mutex_);
    if (slots_.contains(port)) {
      violations_.push_back("two entries for local port " + std::to_string(port));
      return;
    }
    Slot& s = slots_[port];
    s.client = sess.clientAddr.text();
    s.clientAddr = sess.clientAddr;
    s.fd = sess.serverConn.fd();
    s.carries = sess.localAddr.known && familyOf(sess.clientAddr) == upstreamFamily_;
    s.relay = sess.localAddr.ip;
    // Each direction in an epoch of its own, as the relay's fast path gives them out.
    s.dir[FP_FROM_CLIENT].gate = nextEpoch(0);
    s.dir[FP_FROM_UPSTREAM].gate = nextEpoch(0) | (restored ? 0 : FP_OPEN);
    s.openingDatagram = !restored;
    trace(s.client, "opened on port " + std::to_string(port) + (restored ? " restored" : "") +
                        (s.carries ? "" : " (not carried)") + ", gate " +
                        hex(s.dir[FP_FROM_CLIENT].gate));
    if (s.carries) {
      flows_[flowKey(s.client, s.relay)] = port;
      clients_[s.client] = port;
    }
    sess.kernel.slot = port;
    ++made_;
  }
  void sessionEnded(relay::session& sess) override {
    if (sess.kernel.slot < 0) {
      return;
    }
    if (!isOpen(sess.serverConn.fd())) {
      violation("an entry ended after its session's socket was closed");
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(static_cast<std::uint16_t>(sess.kernel.slot));
    if (it == slots_.end() || it->second.client != sess.clientAddr.text()) {
      violations_.push_back("a session ended with an entry not its own");
    } else {
      flows_.erase(flowKey(it->second.client, it->second.relay));
      clients_.erase(it->second.client);
      trace(it->second.client, "ended on port " + std::to_string(it->first));
      slots_.erase(it);
    }
    sess.kernel.slot = -1;
  }
  void clientDatagramTaken(relay::session& sess, std::uint32_t mark, bool sent) override {
    if (!checkOwn(sess, "a datagram taken")) {
      return;
    }
    std::lock_guard lock(mutex_);
    Slot& s = slots_.at(static_cast<std::uint16_t>(sess.kernel.slot));
    if (!s.carries) {
      return;
    }
    Direction& d = s.dir[FP_FROM_CLIENT];
    trace(s.client,
          "taken mark " + hex(mark) + (sent ? "" : " (not sent)") + ", gate " + hex(d.gate));
    if (std::exchange(s.openingDatagram, false)) {
      // As the fast path: the datagram that opened the session came up before it had
      // entries; a mark of its epoch starts the direction afresh.
      if (fastpath::countTaken(d.gate, mark)) {
        d.gate = nextEpoch(d.gate);
        ++staleEpochs_;
      }
      return;
    }
    if (sess.localAddr.known && std::memcmp(&s.relay, &sess.localAddr.ip, sizeof s.relay) != 0) {
      flows_.erase(flowKey(s.client, s.relay));
      s.relay = sess.localAddr.ip;
      flows_[flowKey(s.client, s.relay)] = static_cast<std::uint16_t>(sess.kernel.slot);
      d.gate = nextEpoch(d.gate);
      trace(s.client, "moved, gate " + hex(d.gate));
      return;
    }
    // As the fast path: a datagram the host refused to send opens nothing.
    const std::optional<std::uint32_t> count = fastpath::countTaken(d.gate, mark);
    if (count && sent) {
      d.openWhen = fastpath::openWhen(d.gate, *count);
      trace(s.client, "open when " + hex(d.openWhen));
    }
    if (!count && (mark & FP_MARK_TAG_MASK) == FP_MARK_TAG &&
        FP_MARK_EPOCH(mark) == (d.gate & FP_EPOCH_MASK)) {
      ++staleEpochs_;  // of this epoch but counted further: the client's session before
    }
  }
  void settle(relay::session& sess, const std::function<bool()>& repliesWait) override {
    if (!checkOwn(sess, "a sweep")) {
      return;
    }
    std::lock_guard lock(mutex_);
    Direction& d = slots_.at(static_cast<std::uint16_t>(sess.kernel.slot)).dir[FP_FROM_UPSTREAM];
    if ((d.gate & FP_OPEN) != 0) {
      return;
    }
    const std::uint32_t passed = FP_GATE_COUNT(d.gate);
    if (!repliesWait()) {
      d.openWhen = fastpath::openWhen(d.gate, passed);
    }
  }
  platform::TimePoint lastFromClient(const relay::session& sess) const override {
    return last(sess, FP_FROM_CLIENT);
  }
  platform::TimePoint lastFromUpstream(const relay::session& sess) const override {
    return last(sess, FP_FROM_UPSTREAM);
  }
  Totals totals() const override {
    std::lock_guard lock(mutex_);
    return totals_;
  }

  // A client's datagram on its way to the relay's address to: true where the kernel
  // carried it to the upstream; otherwise it is to be sent, and its mark is kept for
  // its receipt. seq: its number among its client's datagrams.
  bool fromClient(const platform::SocketAddress& client, const in6_addr& to,
                  std::span<const std::byte> datagram, std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    const std::string text = client.text();
    std::uint32_t mark = 0;
    if (auto f = flows_.find(flowKey(text, to)); f != flows_.end()) {
      Slot& s = slots_.at(f->second);
      Direction& d = s.dir[FP_FROM_CLIENT];
      const std::uint32_t was = d.gate;
      if (gate(d)) {
        if ((was & FP_OPEN) == 0) {
          trace(text, "seq " + std::to_string(seq) + " opened the gate " + hex(was));
        }
        ssize_t sent;
        {
          PinnedToCpu behindTheRelays(workerCpu_);
          sent = ::send(s.fd, datagram.data(), datagram.size(), 0);
        }
        carry(d, FP_FROM_CLIENT, datagram, sent);
        return true;
      }
      mark = FP_MARK_OF(d.gate);
      trace(text, "seq " + std::to_string(seq) + " up, mark " + hex(mark));
    } else if (Slot* s = carryingSlotOf(text)) {
      // As the program does by the sessions' clients: sent to another of the relay's
      // addresses, the session's by the listening socket; up, holding its direction.
      Direction& d = s->dir[FP_FROM_CLIENT];
      d.gate = (d.gate & ~FP_OPEN) + FP_COUNT_ONE;
      mark = FP_MARK_OF(d.gate);
      trace(text, "seq " + std::to_string(seq) + " to another address, up, mark " + hex(mark));
    }
    marks_[text].push_back({seq, datagram.size() >= kHeaderBytes, mark});
    return false;
  }
  // A reply on its way to the session's port: true where the kernel carried it.
  bool fromUpstream(std::uint16_t port, std::span<const std::byte> datagram) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(port);
    if (it == slots_.end() || !it->second.carries) {
      return false;
    }
    Slot& s = it->second;
    Direction& d = s.dir[FP_FROM_UPSTREAM];
    if (!gate(d)) {
      return false;
    }
    ssize_t sent;
    {
      PinnedToCpu behindTheRelays(workerCpu_);
      sent = sendFrom(s.relay, s.clientAddr, datagram);
    }
    carry(d, FP_FROM_UPSTREAM, datagram, sent);
    return true;
  }
  // The mark of a datagram received on the listening socket, as the program gave it.
  std::uint32_t markOf(int fd, const msghdr& h, std::span<const std::byte> datagram) {
    if (fd != listeningFd_ || h.msg_name == nullptr) {
      return 0;
    }
    const auto from = platform::SocketAddress::fromSockaddr(
        static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    const std::optional<Header> header = peekHeader(datagram);
    std::lock_guard lock(mutex_);
    auto it = marks_.find(from.text());
    if (it == marks_.end()) {
      return 0;
    }
    std::deque<Marked>& q = it->second;
    // A client's datagrams come in the order sent: those before this one were lost.
    while (!q.empty() && header && q.front().seq < header->seq) {
      q.pop_front();
    }
    if (q.empty() || q.front().headed != header.has_value() ||
        (header && q.front().seq != header->seq)) {
      return 0;
    }
    const std::uint32_t mark = q.front().mark;
    q.pop_front();
    return mark;
  }

  std::vector<std::string> takeViolations() {
    std::lock_guard lock(mutex_);
    return std::exchange(violations_, {});
  }
  std::size_t entries() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }
  std::uint64_t made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  // Marks of the client's session before that bore its new session's epoch: on the
  // datagram that opened it, or counted further than the new one has.
  std::uint64_t staleEpochs() const {
    std::lock_guard lock(mutex_);
    return staleEpochs_;
  }
  std::string traceOf(const std::string& client) const {
    std::lock_guard lock(mutex_);
    std::string out;
    if (auto it = traces_.find(client); it != traces_.end()) {
      for (const std::string& line : it->second) {
        out += "\n    " + line;
      }
    }
    return out;
  }

 private:
  struct Direction {
    std::uint32_t gate = 0;      // count << FP_COUNT_SHIFT | epoch | FP_OPEN
    std::uint32_t openWhen = 0;  // count << FP_COUNT_SHIFT | epoch | FP_ARMED
    platform::TimePoint last{};
  };
  struct Slot {
    std::string client;  // as the relay writes it
    platform::SocketAddress clientAddr;
    in6_addr relay{};  // where its client sends to
    int fd = -1;       // the session's socket
    bool carries = false;
    bool openingDatagram = false;  // not yet taken
    Direction dir[2];
  };
  struct Marked {
    std::uint32_t seq;
    bool headed;
    std::uint32_t mark;
  };

  // The slot of the client's session where the kernel carries it.
  Slot* carryingSlotOf(const std::string& client) {
    auto it = clients_.find(client);
    return it == clients_.end() ? nullptr : &slots_.at(it->second);
  }

  static int familyOf(const platform::SocketAddress& a) {
    if (a.family() == AF_INET) {
      return AF_INET;
    }
    const in6_addr ip = a.ip6();
    return IN6_IS_ADDR_V4MAPPED(&ip) ? AF_INET : AF_INET6;
  }
  static std::string flowKey(const std::string& client, const in6_addr& relay) {
    return client + "|" + std::string(reinterpret_cast<const char*>(relay.s6_addr), 16);
  }
  // What the stand-in did of a client's, its latest few, for a violation's report.
  void trace(const std::string& client, std::string what) {
    std::deque<std::string>& t = traces_[client];
    t.push_back(std::move(what));
    if (t.size() > 32) {
      t.pop_front();
    }
  }
  static std::string hex(std::uint32_t word) {
    std::ostringstream o;
    o << std::hex << word;
    return o.str();
  }
  // A gate started afresh: none counted, waiting, in an epoch given out after the last
  // and not gate's.
  std::uint32_t nextEpoch(std::uint32_t gate) {
    return fastpath::freshEpoch(epochs_++, gate, true);
  }
  // The program's gate: whether the direction carries this datagram; if not, counted.
  static bool gate(Direction& d) {
    if ((d.gate & FP_OPEN) != 0) {
      return true;
    }
    if ((d.openWhen & FP_ARMED) != 0 && d.gate == (d.openWhen & ~FP_ARMED)) {
      d.gate |= FP_OPEN;
      return true;
    }
    d.gate += FP_COUNT_ONE;
    return false;
  }
  void carry(Direction& d, int direction, std::span<const std::byte> datagram, ssize_t sent) {
    if (sent < 0) {
      violations_.push_back(std::string("the kernel could not carry a datagram: ") +
                            std::strerror(errno));
      return;
    }
    d.last = platform::BootClock::now();
    if (direction == FP_FROM_CLIENT) {
      ++totals_.toUpstreamDatagrams;
      totals_.toUpstreamBytes += datagram.size();
    } else {
      ++totals_.toClientDatagrams;
      totals_.toClientBytes += datagram.size();
    }
  }
  // From the relay's address on its port, as the listening socket would send it.
  ssize_t sendFrom(const in6_addr& from, const platform::SocketAddress& to,
                   std::span<const std::byte> datagram) const {
    iovec iov{const_cast<std::byte*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = to.size();
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    in6_pktinfo info{};
    info.ipi6_addr = from;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(listeningFd_, &h, 0);
  }
  platform::TimePoint last(const relay::session& sess, int direction) const {
    if (sess.kernel.slot < 0) {
      return {};
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(static_cast<std::uint16_t>(sess.kernel.slot));
    return it == slots_.end() ? platform::TimePoint{} : it->second.dir[direction].last;
  }
  static bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }
  bool checkOwn(const relay::session& sess, const std::string& what) {
    if (sess.kernel.slot < 0) {
      return false;  // a session the worker opened before it had the kernel path: none here
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(static_cast<std::uint16_t>(sess.kernel.slot));
    if (it == slots_.end() || it->second.client != sess.clientAddr.text()) {
      violations_.push_back(what + " for a session without its own entry");
      return false;
    }
    return true;
  }
  void violation(const std::string& what) {
    std::lock_guard lock(mutex_);
    violations_.push_back(what);
  }

  const std::string upstream_;
  const int upstreamFamily_;
  const int listeningFd_;
  // Where the worker sends: loopback queues a datagram on the CPU that sends it, and what
  // the kernel carries must queue behind what the relay sent before it told the kernel.
  const int workerCpu_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint16_t> clients_;     // carried slots by client
  std::unordered_map<std::uint16_t, Slot> slots_;              // by local port
  std::unordered_map<std::string, std::uint16_t> flows_;       // client and relay address -> port
  std::unordered_map<std::string, std::deque<Marked>> marks_;  // by client, in order sent
  Totals totals_;
  std::uint32_t epochs_ = 0;
  std::uint64_t staleEpochs_ = 0;
  std::unordered_map<std::string, std::deque<std::string>> traces_;  // by client
  std::uint64_t made_ = 0;
  std::vector<std::string> violations_;
};

// ---- The simulation.

class Simulation {
 public:
  Simulation(platform::Poller poller, std::uint64_t seed)
      : poller_(poller), seed_(seed), rng_(seed), faultRng_(mix(seed)) {}
  ~Simulation();

  // Sockets, worker and sessions taken up from the store; false with a reason if the
  // system does not allow them.
  bool setUp(std::string& why);
  void run();

 private:
  struct Unit {
    bool reply;
    std::uint32_t client;
    std::int64_t session;  // a reply's
    std::uint32_t bytes;
  };
  struct Pending {
    bool reply;
    std::uint32_t client;
    std::uint32_t seq;
    std::uint64_t round;
  };

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::size_t uniform(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }
  void fail(const std::string& what);

  void makeClients(std::size_t fresh, std::size_t adopted);
  void adopt(Client& c);
  void startWorker();

  void playRound();
  std::vector<Unit> plan();
  void planDatagrams(std::vector<std::vector<Unit>>& groups);
  void planReplies(std::vector<std::vector<Unit>>& groups);
  bool mayReply(Session& s, std::size_t bytes);
  // 0 to the most a payload can be, within budgetLeft; tooLarge: a few too large for
  // the IPv4 upstream, which the relay's own send refuses.
  std::uint32_t payloadSize(std::size_t budgetLeft, bool tooLarge = false);
  void execute(const std::vector<Unit>& units);
  void sendDatagram(Client& c, std::size_t bytes);
  void sendReply(Client& c, std::int64_t session, std::size_t bytes);
  void sendEdgeReplies();
  void sendUpdates();

  int chooseFailure(const testsupport::CallSite& site);
  void observeSend(const testsupport::SendOutcome& o);
  void observeReceive(int fd, std::span<const std::byte> datagram);

  void absorb();
  void takeSeamEvent(const SeamEvent& e);
  void carried(SeamEvent::Kind kind, std::uint32_t magic, const Client& c, std::uint32_t seq,
               bool blank, Clock::time_point at);
  platform::SocketAddress asRelaySees(const Client& c) const;
  void takeUpstreamArrival(const Arrival& a);
  void takeClientArrival(const Arrival& a);
  void attempt(Fate& f, const SeamEvent& e, bool toUpstream, const std::string& what);
  void taken(Client& c, std::uint32_t seq);
  struct Tally {
    std::uint64_t dialFailures;
    std::uint64_t blanksSent;
    std::uint64_t blanksArrived;
  };
  bool accountedFor(const Tally& before);
  // Until the traffic is quiet; quiet: for how long nothing changes at most.
  void waitQuiet(Clock::duration quiet = kQuiet);
  void settle(std::uint64_t upToRound, bool final = false);
  void settleDatagram(Client& c, std::uint32_t seq, bool final);
  void settleReply(Client& c, std::uint32_t seq, bool final);
  void expectLine(const std::string& line) { ++expectedLines_[line]; }
  void checkLog(bool final);
  void checkCounters();
  void checkWatches();
  void checkDescriptors();
  void finish();

  std::string upstreamText() const { return upstreamIp_ + ":" + std::to_string(upstreamPort_); }
  std::string datagramName(const Client& c, std::uint32_t seq) const {
    return "client " + std::to_string(c.id) + " (" + c.text + ")'s datagram " + std::to_string(seq);
  }
  std::string replyName(const Client& c, std::uint32_t seq) const {
    return "reply " + std::to_string(seq) + " to client " + std::to_string(c.id) + " (" + c.text +
           ")";
  }

  const platform::Poller poller_;
  const std::uint64_t seed_;
  std::mt19937_64 rng_;       // the plan of traffic: the main thread's alone
  std::mt19937_64 faultRng_;  // the failures: guarded by seamMutex_

  std::string upstreamIp_;  // loopback addresses of this run's own
  std::string clientIp_;
  platform::UdpSocket upstream_;
  platform::UdpSocket marker_;  // takes the markers of replies sent close to a deadline
  std::uint16_t upstreamPort_ = 0;
  std::uint16_t relayPort_ = 0;
  int listeningFd_ = -1;
  int workerEpollFd_ = -1;
  std::vector<platform::SocketAddress> relayAddrs_;
  std::size_t roundBytes_ = 0;  // client bytes a round, within the listening buffer
  std::vector<Client> clients_;
  std::vector<Session> sessions_;
  std::unordered_map<std::uint16_t, std::int64_t> portSession_;  // as the upstream saw them
  std::vector<std::pair<std::uint32_t, std::int64_t>> toAnswer_;
  std::size_t adopted_ = 0;

  std::unique_ptr<Tap> upstreamTap_;
  std::unique_ptr<Tap> clientTap_;
  std::unique_ptr<StoreStandIn> store_;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::unique_ptr<relay::SessionStore> sessionStore_;
  std::unique_ptr<CheckingKernelPath> kernel_;
  std::unique_ptr<testsupport::CapturedLog> log_;
  std::unique_ptr<relay::RelayWorker> worker_;
  std::thread workerThread_;
  std::atomic<bool> workerEnded_{false};
  std::string workerError_;  // written by the worker's thread before workerEnded_
  int workerCpu_ = 0;
  int senderCpu_ = 0;

  std::mutex seamMutex_;
  std::vector<SeamEvent> seam_;                             // guarded by seamMutex_
  std::uint64_t injected_ = 0;                              // guarded by seamMutex_
  std::unordered_map<std::uint64_t, std::uint32_t> asked_;  // guarded by seamMutex_: by datagram

  std::uint64_t round_ = 0;
  std::deque<Pending> pending_;
  std::vector<Pending> unsettled_;  // not arrived when settled: judged at the end
  std::vector<Pending> roundItems_;
  std::unordered_map<std::string, int> expectedLines_;
  std::vector<std::string> unmatchedLines_;

  // Tallies: what was sent, seen and lost.
  std::uint64_t datagramsSent_ = 0, blanksSent_ = 0, blanksArrived_ = 0;
  std::uint64_t upstreamArrivals_ = 0, upstreamBytes_ = 0;
  std::uint64_t repliesSent_ = 0, blankRepliesSent_ = 0;
  std::uint64_t clientArrivals_ = 0, clientBytes_ = 0;
  std::uint64_t upstreamLost_ = 0, clientLost_ = 0;  // last send failed
  std::uint64_t dialFailures_ = 0, receiveFailures_ = 0, notKnown_ = 0;
  std::uint64_t backlogDropsAtStart_ = 0;
  std::uint64_t unexplained_ = 0, leftNotArrived_ = 0, excused_ = 0;
  std::uint64_t takenNotSentCount_ = 0;    // of unexplained_: the relay had them
  std::vector<std::string> takenNotSent_;  // the first of those, named
  std::uint64_t owedBlankReplies_ = 0;
  std::uint64_t seamEvents_ = 0;
  std::uint64_t violations_ = 0;
};

void Simulation::fail(const std::string& what) {
  if (++violations_ <= kMaxViolationsShown) {
    ADD_FAILURE() << "round " << round_ << ": " << what;
  }
}

Simulation::~Simulation() {
  if (workerThread_.joinable()) {
    worker_->stop();
    workerThread_.join();
  }
  // The wrapped calls ask this object no more once its worker has stopped.
  testsupport::clearFailures();
  upstreamTap_.reset();
  clientTap_.reset();
  worker_.reset();
  for (const Client& c : clients_) {
    ::close(c.fd);
  }
}

bool Simulation::setUp(std::string& why) {
  const std::vector<int> cpus = allowedCpus();
  workerCpu_ = cpus[0];
  senderCpu_ = cpus[1 % cpus.size()];
  // Each adopted session holds three descriptors (its client's, the relay's and the
  // store's copy), each fresh client up to four.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const auto room = static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  if (room < 5 * kFreshClients + 512) {
    why = "too few descriptors allowed (" + std::to_string(room) + ")";
    return false;
  }
  const std::size_t adopted = std::min(kAdoptedWanted, (room - 5 * kFreshClients - 512) / 4);

  platform::Error err;
  std::tie(upstreamIp_, clientIp_) = ownLoopbackAddresses();
  upstream_ = platform::UdpSocket::bindTo(testsupport::ipv4(upstreamIp_.c_str(), 0), err);
  auto conns = testsupport::listenOnAFreePort(1, err);
  if (err || conns.size() != 1 || conns.front().family() != AF_INET6) {
    why = "no dual-stack listening socket: " + err.text();
    return false;
  }
  const std::uint16_t port = conns.front().localAddress().port();
  growReceiveBuffer(upstream_.fd(), 64 << 20);
  upstreamPort_ = upstream_.localAddress().port();
  relayPort_ = port;
  listeningFd_ = conns.front().fd();
  roundBytes_ = std::clamp<std::size_t>(static_cast<std::size_t>(receiveBuffer(listeningFd_)) / 3,
                                        64 << 10, 384 << 10);
  for (const char* ip : kRelayIps) {
    relayAddrs_.push_back(std::strchr(ip, ':') ? testsupport::ipv6(ip, port)
                                               : testsupport::ipv4(ip, port));
  }
  makeClients(kFreshClients, adopted);
  marker_ = platform::UdpSocket::bindTo(testsupport::ipv4(clientIp_.c_str(), 0), err);
  growReceiveBuffer(marker_.fd(), 1 << 20);
  upstreamTap_ = std::make_unique<Tap>(std::vector<int>{upstream_.fd()});
  backlogDropsAtStart_ = backlogDrops();
  std::vector<int> clientFds;
  for (const Client& c : clients_) {
    clientFds.push_back(c.fd);
  }
  clientFds.push_back(marker_.fd());  // last: no client's
  clientTap_ = std::make_unique<Tap>(clientFds);

  // The store: the service manager's variable is read once, and taken away, here.
  store_ = std::make_unique<StoreStandIn>();
  if (!store_->ok()) {
    why = "no unix socket for the store";
    return false;
  }
  ::setenv("NOTIFY_SOCKET", store_->address().c_str(), 1);
  manager_ = std::make_unique<platform::ServiceManager>();
  sessionStore_ = std::make_unique<relay::SessionStore>(*manager_, 65536);

  const auto before = epollDescriptors();
  auto loop = platform::EventLoop::create(err, poller_);
  if (err) {
    why = "no event loop: " + err.text();
    return false;
  }
  for (int fd : epollDescriptors()) {
    if (!before.contains(fd)) {
      workerEpollFd_ = fd;
    }
  }
  std::unique_ptr<platform::BatchSender> sender;
  if (poller_ == platform::Poller::ioUring) {
    sender = platform::BatchSender::create(err);
  }
  auto ticker = platform::PeriodicTimer::create(kCleanup, err);
  if (err) {
    why = err.text();
    return false;
  }
  const relay::Settings settings{
      .upstreamHost = "unused", .Timeout = kTimeout, .CleanupIntvl = kCleanup};
  log_ = std::make_unique<testsupport::CapturedLog>();
  if (const platform::Error marks = conns.front().askForMarks(); marks) {
    why = marks.text();
    return false;
  }
  kernel_ =
      std::make_unique<CheckingKernelPath>(upstream_.localAddress(), listeningFd_, workerCpu_);
  worker_ = std::make_unique<relay::RelayWorker>(
      std::move(loop), std::move(conns.front()), upstream_.localAddress(), settings,
      std::move(ticker), nullptr, std::move(sender), sessionStore_.get(), kernel_.get());
  if (const platform::Error started = worker_->start(); started) {
    why = "the worker did not start: " + started.text();
    return false;
  }
  for (Client& c : clients_) {
    if (c.firstRound != 0) {
      adopt(c);
    }
  }
  testsupport::chooseFailures([this](const testsupport::CallSite& s) { return chooseFailure(s); });
  testsupport::observeSends([this](const testsupport::SendOutcome& o) { observeSend(o); });
  testsupport::observeReceives(
      [this](int fd, std::span<const std::byte> datagram) { observeReceive(fd, datagram); });
  testsupport::markReceives([this](int fd, const msghdr& h, std::span<const std::byte> datagram) {
    return kernel_->markOf(fd, h, datagram);
  });
  upstreamTap_->start();
  clientTap_->start();
  startWorker();
  return true;
}

void Simulation::makeClients(std::size_t fresh, std::size_t adopted) {
  for (std::size_t i = 0; i < fresh + adopted; ++i) {
    Client c;
    c.id = static_cast<std::uint32_t>(i);
    c.v6 = chance(0.4);
    c.fd = ::socket(c.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const platform::SocketAddress local =
        c.v6 ? testsupport::ipv6("::1", 0) : testsupport::ipv4(clientIp_.c_str(), 0);
    ::bind(c.fd, local.data(), local.size());
    if (c.v6) {
      // The relay has one IPv6 address here; connected, no one else's datagram reaches it.
      ::connect(c.fd, relayAddrs_[kLoopback6].data(), relayAddrs_[kLoopback6].size());
    }
    growReceiveBuffer(c.fd, 1 << 20);
    c.inode = inodeOf(c.fd);
    const std::uint16_t port = localPort(c.fd);
    c.text = (c.v6 ? "[::1]:" : clientIp_ + ":") + std::to_string(port);
    c.to = c.v6 ? kLoopback6 : (chance(0.5) ? kFirst4 : kSecond4);
    c.replyFrom = c.to;
    c.mode = chance(0.6) ? Mode::chatty : chance(0.5) ? Mode::late : Mode::mute;
    c.firstRound = i >= fresh ? 1 + uniform(0, 2) : 0;
    clients_.push_back(std::move(c));
  }
}

// A session that an earlier run of the relay left in the store, as a restart hands it
// back: a socket connected to the upstream, and replies that arrived meanwhile.
void Simulation::adopt(Client& c) {
  platform::Error err;
  platform::UdpSocket conn = platform::UdpSocket::dial(upstream_.localAddress(), err);
  if (err) {
    fail("no socket for an adopted session: " + err.text());
    return;
  }
  // As the dual-stack listening socket reports the client.
  const platform::SocketAddress clientAddr = asRelaySees(c);
  platform::LocalAddress sentTo;
  sentTo.ip = relayAddress(c.to);
  sentTo.known = true;
  const std::uint16_t port = conn.localAddress().port();
  const Clock::time_point at = Clock::now();
  if (const platform::Error adoptErr = worker_->adoptSession(clientAddr, sentTo, std::move(conn));
      adoptErr) {
    fail("adoptSession: " + adoptErr.text());
    return;
  }
  c.session = static_cast<std::int64_t>(sessions_.size());
  sessions_.push_back(Session(c.id, port, true, at));
  portSession_[port] = c.session;
  ++adopted_;
  if (chance(0.3)) {
    sendReply(c, c.session, payloadSize(1 << 20));
  }
}

void Simulation::startWorker() {
  workerThread_ = std::thread([this] {
    PinnedToCpu pinned(workerCpu_);
    onWorkerThread = true;
    const platform::Error err = worker_->run();
    workerError_ = err ? err.text() : "it returned";
    workerEnded_.store(true);
  });
}

// ---- Rounds

void Simulation::run() {
  PinnedToCpu pinned(senderCpu_);
  // The replies that waited for the worker: it may take a while to take up its sessions.
  waitQuiet(kRoundBound);
  const Clock::duration budget = roundsBudget();
  const Clock::time_point start = Clock::now();
  while (round_ < kMaxRounds && Clock::now() - start < budget && violations_ == 0 &&
         !workerEnded_.load()) {
    playRound();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  finish();
  const relay::KernelPath::Totals carried = kernel_->totals();
  const relay::WorkerCounters& k = worker_->counters();
  std::uint64_t injected;
  {
    std::lock_guard lock(seamMutex_);
    injected = injected_;
  }
  using relay::SessionEnd;
  auto ended = [&](SessionEnd why) {
    return k.sessionsEnded[static_cast<std::size_t>(why)].value();
  };
  const std::uint64_t events =
      datagramsSent_ + upstreamArrivals_ + repliesSent_ + clientArrivals_ + injected +
      k.sessionsOpened.value() + ended(SessionEnd::clientSilence) +
      ended(SessionEnd::upstreamSilence) + ended(SessionEnd::receiveFailure);
  std::cout << "Simulation on " << (poller_ == platform::Poller::ioUring ? "io_uring" : "epoll")
            << ": seed " << seed_ << ", " << round_ << " rounds in " << seconds << " s, " << events
            << " events: " << datagramsSent_ << " datagrams sent, " << upstreamArrivals_
            << " relayed to the upstream, " << repliesSent_ << " replies sent, " << clientArrivals_
            << " relayed to clients (" << excused_ << " lost with sessions that may have ended), "
            << carried.toUpstreamDatagrams << " and " << carried.toClientDatagrams
            << " of them carried by the kernel (" << kernel_->staleEpochs()
            << " marks of a session before in the epoch of its client's next), " << injected
            << " failures injected, " << k.sessionsOpened.value() << " sessions opened ("
            << adopted_ << " adopted), ended " << ended(SessionEnd::clientSilence)
            << " by client silence, " << ended(SessionEnd::upstreamSilence)
            << " by upstream silence, " << ended(SessionEnd::receiveFailure)
            << " by failed receives; " << violations_ << " violations" << std::endl;
}

void Simulation::playRound() {
  ++round_;
  execute(plan());
  sendEdgeReplies();
  waitQuiet();
  settle(round_ - 1);
  checkLog(false);
  checkCounters();
  if (round_ % 8 == 0) {
    checkDescriptors();
    if (poller_ == platform::Poller::epoll) {
      checkWatches();
    }
  }
  store_->release();
}

std::vector<Simulation::Unit> Simulation::plan() {
  const Clock::time_point now = Clock::now();
  for (Client& c : clients_) {
    if (chance(0.01)) {
      c.mode = chance(0.6) ? Mode::chatty : chance(0.5) ? Mode::late : Mode::mute;
    }
    if (round_ > 3 && now >= c.asleepUntil && chance(0.003)) {
      // Long enough for the sweep to end its session.
      c.asleepUntil = now + kTimeout + kCleanup + std::chrono::milliseconds(uniform(50, 300));
    }
  }
  std::vector<std::vector<Unit>> groups;
  planDatagrams(groups);
  planReplies(groups);
  std::shuffle(groups.begin(), groups.end(), rng_);
  std::vector<Unit> units;
  for (const auto& g : groups) {
    units.insert(units.end(), g.begin(), g.end());
  }
  return units;
}

void Simulation::planDatagrams(std::vector<std::vector<Unit>>& groups) {
  const Clock::time_point now = Clock::now();
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (Client& c : clients_) {
    const bool due = c.firstRound != 0 && round_ <= 3 ? c.firstRound == round_
                                                      : now >= c.asleepUntil && chance(0.1);
    if (!due || (count >= kMaxDatagramsPerRound && round_ > 3)) {
      continue;
    }
    // Not while replies sent before the worker ran may still be on their way.
    if (!c.v6 && round_ > 3 && chance(0.04)) {
      c.to = c.to == kFirst4 ? kSecond4 : kFirst4;
      c.switching = true;
      c.switchSeq = static_cast<std::uint32_t>(c.sent.size());
    }
    std::vector<Unit> run;
    const std::size_t n = chance(0.3) ? uniform(2, 6) : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t size = payloadSize(roundBytes_ > bytes ? roundBytes_ - bytes : 0, c.v6);
      run.push_back(Unit{false, c.id, -1, size});
      bytes += size;
      ++count;
    }
    groups.push_back(std::move(run));
  }
}

// Answers to what reached the upstream last round, updates to sleeping clients.
void Simulation::planReplies(std::vector<std::vector<Unit>>& groups) {
  const Clock::time_point soon = Clock::now() + 20ms;
  std::size_t bytes = 0;
  std::unordered_set<std::int64_t> answered;
  for (const auto& [client, session] : std::exchange(toAnswer_, {})) {
    Client& c = clients_[client];
    if (c.mode != Mode::chatty || c.switching || c.session != session ||
        !answered.insert(session).second || bytes > roundBytes_ || !chance(0.65)) {
      continue;
    }
    const std::size_t n = chance(0.8) ? 1 : uniform(2, 4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t size = payloadSize(roundBytes_ - std::min(bytes, roundBytes_));
      Session& s = sessions_[static_cast<std::size_t>(session)];
      if (!s.owesReplyAt(soon) || !mayReply(s, size)) {
        break;
      }
      groups.push_back({Unit{true, c.id, session, size}});
      bytes += size;
    }
  }
  for (Client& c : clients_) {
    if (soon < c.asleepUntil && c.session >= 0 && !c.switching && chance(0.15)) {
      Session& s = sessions_[static_cast<std::size_t>(c.session)];
      const std::uint32_t size = payloadSize(1500);
      if (s.owesReplyAt(soon) && mayReply(s, size)) {
        groups.push_back({Unit{true, c.id, c.session, size}});
      }
    }
  }
}

// Within what the session's socket holds in a round.
bool Simulation::mayReply(Session& s, std::size_t bytes) {
  if (s.budgetRound != round_) {
    s.budgetRound = round_;
    s.repliesInRound = 0;
    s.bytesInRound = 0;
  }
  if (s.repliesInRound >= kRepliesPerSessionRound ||
      s.bytesInRound + bytes > kReplyBytesPerSessionRound) {
    return false;
  }
  ++s.repliesInRound;
  s.bytesInRound += bytes;
  return true;
}

std::uint32_t Simulation::payloadSize(std::size_t budgetLeft, bool tooLarge) {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
  std::size_t size;
  if (tooLarge && u < 0.02) {
    size = uniform(kMaxIpv4Payload + 1, kMaxIpv6Payload);
  } else if (u < 0.04) {
    size = chance(0.5) ? 0 : uniform(1, kHeaderBytes - 1);
  } else if (u < 0.65) {
    size = uniform(kHeaderBytes, 1500);
  } else if (u < 0.9) {
    size = uniform(1501, 16384);
  } else {
    size = uniform(16385, kMaxIpv4Payload);
  }
  if (size > budgetLeft) {
    size = uniform(kHeaderBytes, 256);
  }
  return static_cast<std::uint32_t>(size);
}

void Simulation::execute(const std::vector<Unit>& units) {
  for (const Unit& u : units) {
    if (u.reply) {
      // Only to a port that the session certainly still holds: no other socket's.
      if (sessions_[static_cast<std::size_t>(u.session)].livedAt(Clock::now() + 1ms)) {
        sendReply(clients_[u.client], u.session, u.bytes);
      }
    } else {
      sendDatagram(clients_[u.client], u.bytes);
    }
  }
}

std::vector<std::byte>& scratch() {
  static std::vector<std::byte> buffer(65536);
  return buffer;
}

void Simulation::sendDatagram(Client& c, std::size_t bytes) {
  const auto seq = static_cast<std::uint32_t>(c.sent.size());
  fillPayload(scratch().data(), bytes,
              Header{kDatagramMagic, c.id, seq, 0, 0, static_cast<std::uint32_t>(round_)});
  const platform::SocketAddress& to = relayAddrs_[c.to];
  const Clock::time_point at = Clock::now();
  const bool blank = bytes < kHeaderBytes;
  const std::span<const std::byte> datagram(scratch().data(), bytes);
  if (kernel_->fromClient(asRelaySees(c), relayAddress(c.to), datagram, seq)) {
    carried(SeamEvent::Kind::toUpstream, kDatagramMagic, c, seq, blank, at);
  } else if (::sendto(c.fd, datagram.data(), bytes, 0, to.data(), to.size()) < 0) {
    fail("client " + c.text + " could not send: " + std::strerror(errno));
    return;
  }
  c.sent.push_back(Sent{at, static_cast<std::uint32_t>(bytes), c.to, blank, {}});
  ++datagramsSent_;
  if (blank) {
    ++blanksSent_;
  } else {
    roundItems_.push_back(Pending{false, c.id, seq, round_});
  }
}

void Simulation::sendReply(Client& c, std::int64_t session, std::size_t bytes) {
  const Session& s = sessions_[static_cast<std::size_t>(session)];
  const auto seq = static_cast<std::uint32_t>(c.replies.size());
  fillPayload(scratch().data(), bytes, Header{kReplyMagic, c.id, seq, 0, 0, s.port});
  const platform::SocketAddress to = testsupport::ipv4("127.0.0.1", s.port);
  const Clock::time_point before = Clock::now();
  const bool blank = bytes < kHeaderBytes;
  const std::span<const std::byte> datagram(scratch().data(), bytes);
  if (kernel_->fromUpstream(s.port, datagram)) {
    carried(SeamEvent::Kind::toClient, kReplyMagic, c, seq, blank, before);
  } else if (::sendto(upstream_.fd(), datagram.data(), bytes, 0, to.data(), to.size()) < 0) {
    fail("the upstream could not send: " + std::string(std::strerror(errno)));
    return;
  }
  const Clock::time_point after = Clock::now();
  ReplySent r{before,       after,       session, static_cast<std::uint32_t>(bytes),
              round_,       c.replyFrom, blank,   false,
              std::nullopt, {}};
  r.plannedOwed = s.owes(r);
  ++repliesSent_;
  if (blank) {
    ++blankRepliesSent_;
  }
  c.replies.push_back(r);
  roundItems_.push_back(Pending{true, c.id, seq, round_});
}

// What the relay's seam would have seen of a datagram that the kernel carried: taken
// (a client's, from the listening socket) and sent, at once.
void Simulation::carried(SeamEvent::Kind kind, std::uint32_t magic, const Client& c,
                         std::uint32_t seq, bool blank, Clock::time_point at) {
  if (blank) {
    return;  // their peers count them
  }
  std::lock_guard lock(seamMutex_);
  if (kind == SeamEvent::Kind::toUpstream) {
    seam_.push_back(SeamEvent{SeamEvent::Kind::received, magic, c.id, seq, 0, false, 0, at});
  }
  seam_.push_back(SeamEvent{kind, magic, c.id, seq, 0, false, 0, at});
}

// A client's address as the relay's dual-stack listening socket reports it.
platform::SocketAddress Simulation::asRelaySees(const Client& c) const {
  const std::string ip = c.v6 ? "::1" : "::ffff:" + clientIp_;
  return testsupport::ipv6(ip.c_str(), localPort(c.fd));
}

// The late upstream answers just before its silence would end the session: within the
// margin of loopback's delivery, or closer still, its delivery then shown by a marker
// sent after it to a socket of the test's own. Either way the reply is in its socket
// before the deadline and must be relayed, not timed out; it follows the round's burst
// of replies, which the loop may still be taking when the deadline comes.
void Simulation::sendEdgeReplies() {
  for (Client& c : clients_) {
    if (c.mode != Mode::late || c.switching || c.session < 0) {
      continue;
    }
    Session& s = sessions_[static_cast<std::size_t>(c.session)];
    const Clock::time_point now = Clock::now();
    const Clock::duration left = s.upstreamSilenceBound() - now;
    const bool close = left > 500us && left < 4ms;
    const bool early = left > kDeadlineMargin + 2ms && left < kDeadlineMargin + 27ms && chance(0.5);
    const std::uint32_t size = payloadSize(4096);
    if (s.failedAt || !(close || early) || now + kSweepMargin >= s.clientSilenceBound() ||
        !mayReply(s, size)) {
      continue;
    }
    const std::size_t seq = c.replies.size();
    sendReply(c, c.session, size);
    if (close && c.replies.size() > seq) {
      std::byte marker[kHeaderBytes];
      fillPayload(marker, sizeof marker,
                  Header{kMarkerMagic, c.id, static_cast<std::uint32_t>(seq), 0, 0, 0});
      const platform::SocketAddress to = marker_.localAddress();
      ::sendto(upstream_.fd(), marker, sizeof marker, 0, to.data(), to.size());
    }
  }
}

// While every client is silent: a reply to each session now and then, as long as the
// session certainly lives, which keeps none alive.
void Simulation::sendUpdates() {
  const Clock::time_point soon = Clock::now() + 5ms;
  for (Client& c : clients_) {
    if (c.session < 0 || c.switching || !chance(0.5)) {
      continue;
    }
    Session& s = sessions_[static_cast<std::size_t>(c.session)];
    const std::uint32_t size = payloadSize(1500);
    if (s.owesReplyAt(soon) && mayReply(s, size)) {
      sendReply(c, c.session, size);
    }
  }
}

// ---- The seam: failures chosen at random on the worker's thread, outcomes observed.

int Simulation::chooseFailure(const testsupport::CallSite& site) {
  if (!onWorkerThread) {
    return 0;  // the test's own calls
  }
  std::lock_guard lock(seamMutex_);
  auto chanceOf = [&](double p) { return std::bernoulli_distribution(p)(faultRng_); };
  auto oneOf = [&](std::initializer_list<int> errnums) {
    return *(errnums.begin() +
             std::uniform_int_distribution<std::size_t>(0, errnums.size() - 1)(faultRng_));
  };
  SeamEvent e{SeamEvent::Kind::dialFailure, 0, 0, 0, 0, true, 0, Clock::now()};
  switch (site.call) {
    case Call::epollCtlAdd:
      if (!chanceOf(0.02)) {
        return 0;
      }
      e.errnum = oneOf({ENOSPC, ENOMEM});
      break;
    case Call::recvmmsg:
      if (site.fd == listeningFd_) {
        if (chanceOf(0.004)) {
          ++injected_;
          return EAGAIN;  // nothing waiting, as far as the loop can tell: no line
        }
        if (!chanceOf(0.004)) {
          return 0;
        }
        e.kind = SeamEvent::Kind::readFailure;
        e.errnum = oneOf({ENOMEM, ENOBUFS});
      } else if (chanceOf(0.01)) {
        ++injected_;
        return oneOf({ECONNREFUSED, EHOSTUNREACH});  // a report, taken; the replies wait
      } else if (chanceOf(0.0005)) {
        e.kind = SeamEvent::Kind::receiveFailure;
        e.errnum = ENOMEM;
        e.port = localPort(site.fd);
      } else {
        return 0;
      }
      break;
    case Call::recvmsg:
      return 0;  // the store's, which the simulation has none of
    case Call::sendmmsg:
    case Call::sendmsg:
    case Call::ioUringSend: {
      const std::optional<Header> h = peekHeader(site.datagram);
      if (!h) {
        return 0;  // a blank: no telling whose it is
      }
      const bool toClient = site.fd == listeningFd_;
      if (h->magic != (toClient ? kReplyMagic : kDatagramMagic) ||
          (!toClient && site.call == Call::sendmsg)) {
        return 0;
      }
      // Which sends fail follows from the datagram and how often it was asked about,
      // not from the order in which the relay's batches came.
      const std::uint64_t key = mix(std::uint64_t{h->magic} << 32 | h->client) ^ h->seq;
      std::mt19937_64 draw(mix(seed_ ^ key) + asked_[key]++);
      const double odds = toClient ? (site.call == Call::sendmsg ? 0.3 : 0.02)
                                   : (site.call == Call::ioUringSend ? 0.04 : 0.02);
      if (!std::bernoulli_distribution(odds)(draw)) {
        return 0;
      }
      ++injected_;
      const std::span<const int> errnums = toClient ? std::span<const int>(kClientSendErrors)
                                                    : std::span<const int>(kUpstreamSendErrors);
      return errnums[std::uniform_int_distribution<std::size_t>(0, errnums.size() - 1)(draw)];
    }
  }
  ++injected_;
  seam_.push_back(e);
  return e.errnum;
}

void Simulation::observeSend(const testsupport::SendOutcome& o) {
  if (!onWorkerThread) {
    return;
  }
  const bool toClient = o.fd == listeningFd_;
  const std::optional<Header> h = peekHeader(o.datagram);
  if ((!toClient && o.call == Call::sendmsg) || !h) {
    return;  // the store's messages; blanks, which their peers count
  }
  SeamEvent e{toClient ? SeamEvent::Kind::toClient : SeamEvent::Kind::toUpstream,
              h->magic,
              h->client,
              h->seq,
              o.errnum,
              o.injected,
              0,
              Clock::now()};
  if (o.errnum != 0 && !toClient) {
    e.port = localPort(o.fd);
  }
  std::lock_guard lock(seamMutex_);
  seam_.push_back(e);
}

void Simulation::observeReceive(int fd, std::span<const std::byte> datagram) {
  if (!onWorkerThread || fd != listeningFd_) {
    return;
  }
  const std::optional<Header> h = peekHeader(datagram);
  if (!h || h->magic != kDatagramMagic) {
    return;  // blanks, which the upstream counts; a stray datagram, which it names
  }
  std::lock_guard lock(seamMutex_);
  seam_.push_back(
      SeamEvent{SeamEvent::Kind::received, h->magic, h->client, h->seq, 0, false, 0, Clock::now()});
}

// ---- Taking in what happened

void Simulation::absorb() {
  std::vector<SeamEvent> events;
  {
    std::lock_guard lock(seamMutex_);
    events.swap(seam_);
  }
  // Seam events first: a session's failed receive was chosen before its client's next
  // datagram could show it gone.
  for (const SeamEvent& e : events) {
    takeSeamEvent(e);
  }
  seamEvents_ += events.size();
  for (const Arrival& a : upstreamTap_->take()) {
    takeUpstreamArrival(a);
  }
  for (const Arrival& a : clientTap_->take()) {
    takeClientArrival(a);
  }
}

void Simulation::takeSeamEvent(const SeamEvent& e) {
  switch (e.kind) {
    case SeamEvent::Kind::dialFailure:
      ++dialFailures_;
      expectLine("Dial server error: dial udp " + upstreamText() +
                 ": epoll_ctl: " + std::strerror(e.errnum));
      return;
    case SeamEvent::Kind::readFailure:
      expectLine("Read error: read udp [::]:" + std::to_string(relayPort_) +
                 ": recvmmsg: " + std::strerror(e.errnum));
      return;
    case SeamEvent::Kind::receiveFailure:
      ++receiveFailures_;
      if (auto it = portSession_.find(e.port); it != portSession_.end()) {
        Session& s = sessions_[static_cast<std::size_t>(it->second)];
        s.failedAt = std::min(s.failedAt.value_or(e.at), e.at);
      }
      return;
    case SeamEvent::Kind::received:
      if (e.client < clients_.size() && e.seq < clients_[e.client].sent.size()) {
        clients_[e.client].sent[e.seq].fate.received = true;
      }
      return;
    case SeamEvent::Kind::toUpstream:
    case SeamEvent::Kind::toClient:
      break;
  }
  const bool toUpstream = e.kind == SeamEvent::Kind::toUpstream;
  if (e.magic != (toUpstream ? kDatagramMagic : kReplyMagic) || e.client >= clients_.size()) {
    fail(std::string("the relay sent a datagram of no client ") +
         (toUpstream ? "to the upstream" : "to a client"));
    return;
  }
  Client& c = clients_[e.client];
  if (toUpstream) {
    if (e.seq >= c.sent.size()) {
      fail("the relay sent a datagram that " + c.text + " never sent");
      return;
    }
    attempt(c.sent[e.seq].fate, e, true, datagramName(c, e.seq));
    taken(c, e.seq);
  } else {
    if (e.seq >= c.replies.size()) {
      fail("the relay sent a reply that the upstream never sent");
      return;
    }
    attempt(c.replies[e.seq].fate, e, false, replyName(c, e.seq));
  }
}

// One send of a datagram: never after it left; upstream, never again after a failure
// that took no ICMP report (the datagram would fail again, or it was the send's own
// refusal); to a client, once more on its own at most.
void Simulation::attempt(Fate& f, const SeamEvent& e, bool toUpstream, const std::string& what) {
  std::uint64_t& lost = toUpstream ? upstreamLost_ : clientLost_;
  if (f.lost()) {
    --lost;
  }
  if (f.attempts > 0 && f.lastOk) {
    fail(what + " was sent again after it had left");
  } else if (toUpstream && f.attempts > 0 && f.lastKnown && !f.lastReport) {
    fail(what + " was sent again after its send failed with \"" + std::strerror(f.lastErr) +
         "\", which takes no ICMP report");
  } else if (!toUpstream && f.attempts >= 2) {
    fail(what + " was sent " + std::to_string(f.attempts + 1) + " times");
  }
  f.attempts = static_cast<std::uint8_t>(std::min(f.attempts + 1, 100));
  f.lastKnown = e.errnum != testsupport::SendOutcome::kNotKnown;
  f.lastOk = e.errnum == 0;
  f.lastErr = e.errnum;
  f.lastReport = takesReport(e.errnum, e.injected);
  if (f.lastReport) {
    ++f.reports;
  }
  if (!f.lastOk) {
    f.failedOn = e.port;
  }
  if (!f.lastKnown) {
    ++notKnown_;
  }
  if (f.lost()) {
    ++lost;
  }
}

// The relay took the client's datagram seq: its replies come from where that went.
void Simulation::taken(Client& c, std::uint32_t seq) {
  if (c.switching && seq >= c.switchSeq) {
    c.switching = false;
  }
  if (static_cast<std::int64_t>(seq) > c.lastTaken) {
    c.lastTaken = seq;
    c.replyFrom = c.sent[seq].to;
  }
}

void Simulation::takeUpstreamArrival(const Arrival& a) {
  ++upstreamArrivals_;
  upstreamBytes_ += a.bytes;
  if (!a.header) {
    ++blanksArrived_;
    return;
  }
  const Header& h = *a.header;
  if (!a.intact || h.magic != kDatagramMagic || h.client >= clients_.size() ||
      h.seq >= clients_[h.client].sent.size() || clients_[h.client].sent[h.seq].bytes != a.bytes) {
    fail("a datagram that no client sent, or not so, reached the upstream on port " +
         std::to_string(a.port) + " (" + std::to_string(a.bytes) + " bytes)");
    return;
  }
  Client& c = clients_[h.client];
  Sent& d = c.sent[h.seq];
  if (d.fate.arrived) {
    fail(datagramName(c, h.seq) + " reached the upstream twice");
  }
  d.fate.arrived = true;
  if (static_cast<std::int64_t>(h.seq) <= c.lastSeen) {
    fail(datagramName(c, h.seq) + " reached the upstream after its datagram " +
         std::to_string(c.lastSeen) +
         "; the kernel's stand-in, of its client, last:" + kernel_->traceOf(asRelaySees(c).text()));
  }
  const std::int64_t seenBefore = c.lastSeen;
  c.lastSeen = std::max<std::int64_t>(c.lastSeen, h.seq);
  taken(c, h.seq);
  // Whose session's socket it came from: a port carries one client's datagrams for as
  // long as that client's session may live, and a client has one session at a time.
  const auto owner = portSession_.find(a.port);
  std::int64_t session = owner != portSession_.end() ? owner->second : -1;
  if (session >= 0 && session != c.session &&
      sessions_[static_cast<std::size_t>(session)].client == c.id) {
    session = -1;  // an earlier session of its own, which ended: the port came back
  }
  if (session >= 0 && sessions_[static_cast<std::size_t>(session)].client != c.id) {
    const Session& other = sessions_[static_cast<std::size_t>(session)];
    if (other.livedAt(a.at)) {
      fail(datagramName(c, h.seq) + " left on port " + std::to_string(a.port) +
           ", the socket of client " + std::to_string(other.client) + "'s session, which lived");
      return;
    }
    // Its port was given to another session since: that one has ended.
    Client& before = clients_[other.client];
    if (before.session == session) {
      before.session = -1;
    }
    session = -1;
  }
  if (session < 0) {
    const Session* previous =
        c.session >= 0 ? &sessions_[static_cast<std::size_t>(c.session)] : nullptr;
    if (previous != nullptr && previous->livedAt(a.at)) {
      fail(datagramName(c, h.seq) + " left on port " + std::to_string(a.port) +
           " while its client's session on port " + std::to_string(previous->port) + " lived" +
           (previous->adopted ? " (adopted)" : ""));
    }
    // It opened on a datagram sent after every one of its client's seen before.
    const auto from = static_cast<std::size_t>(seenBefore + 1);
    const Clock::time_point opened = c.sent[std::min<std::size_t>(from, h.seq)].at;
    session = static_cast<std::int64_t>(sessions_.size());
    sessions_.push_back(Session(c.id, a.port, false, opened));
    portSession_[a.port] = session;
    c.session = session;
  }
  Session& s = sessions_[static_cast<std::size_t>(session)];
  s.clientActiveAfter = std::max(s.clientActiveAfter, d.at);
  toAnswer_.emplace_back(c.id, session);
}

void Simulation::takeClientArrival(const Arrival& a) {
  if (a.socket == clients_.size()) {
    if (a.intact && a.header->magic == kMarkerMagic && a.header->client < clients_.size() &&
        a.header->seq < clients_[a.header->client].replies.size()) {
      clients_[a.header->client].replies[a.header->seq].inSocketBy = a.at;
    }
    return;
  }
  Client& c = clients_[a.socket];
  ++clientArrivals_;
  clientBytes_ += a.bytes;
  const std::string source = a.from == kElsewhere ? "elsewhere" : kRelayIps[a.from];
  if (a.port != relayPort_ || a.from == kElsewhere) {
    fail("client " + c.text + " got a datagram from " + source + " port " + std::to_string(a.port) +
         ", not from the relay");
    checkDescriptors();
    return;
  }
  if (!a.header) {
    ++c.blankRepliesSeen;
    if (a.from != c.replyFrom) {
      fail("an empty reply reached client " + c.text + " from " + source + ", not from " +
           kRelayIps[c.replyFrom] + ", the address it sent to last");
    }
    return;
  }
  const Header& h = *a.header;
  if (!a.intact || h.magic != kReplyMagic) {
    fail("client " + c.text + " got a datagram that the upstream did not send");
    return;
  }
  if (h.client != c.id) {
    // Its port went to another client's session, which may have opened since the
    // upstream last heard of it, unless the session it was sent to certainly lived.
    ReplySent* meant = h.client < clients_.size() && h.seq < clients_[h.client].replies.size()
                           ? &clients_[h.client].replies[h.seq]
                           : nullptr;
    if (meant == nullptr ||
        sessions_[static_cast<std::size_t>(meant->session)].livedAt(meant->after)) {
      fail("reply " + std::to_string(h.seq) + " for client " + std::to_string(h.client) +
           " reached client " + std::to_string(c.id) + " (" + c.text + ") via port " +
           std::to_string(h.aux) + ", while the session it was sent to lived");
    }
    if (meant != nullptr) {
      meant->fate.arrived = true;
    }
    return;
  }
  if (h.seq >= c.replies.size() || c.replies[h.seq].bytes != a.bytes) {
    fail("client " + c.text + " got a reply that the upstream did not send");
    return;
  }
  ReplySent& r = c.replies[h.seq];
  if (r.fate.arrived) {
    fail(replyName(c, h.seq) + " arrived twice");
  }
  r.fate.arrived = true;
  if (static_cast<std::int64_t>(h.seq) <= c.lastReplySeen) {
    fail(replyName(c, h.seq) + " arrived after its reply " + std::to_string(c.lastReplySeen));
  }
  c.lastReplySeen = std::max<std::int64_t>(c.lastReplySeen, h.seq);
  if (a.from != r.from) {
    fail(replyName(c, h.seq) + " came from " + source + ", not from " + kRelayIps[r.from] +
         ", the address its client sent to last");
  }
  Session& s = sessions_[static_cast<std::size_t>(r.session)];
  s.repliedAfter = std::max(s.repliedAfter, r.before);
}

// ---- Quiet, and what must hold then

// Whether everything sent this round reached its peer or was lost by a failed send;
// a datagram may also be lost by each dial that failed meanwhile.
bool Simulation::accountedFor(const Tally& before) {
  // Blanks of earlier rounds may come late.
  const std::uint64_t blanksNow = blanksSent_ - blanksArrived_;
  const std::uint64_t blanksThen = before.blanksSent - before.blanksArrived;
  std::uint64_t open = blanksNow > blanksThen ? blanksNow - blanksThen : 0;
  for (const Pending& p : roundItems_) {
    const Client& c = clients_[p.client];
    if (!p.reply) {
      const Fate& f = c.sent[p.seq].fate;
      open += !f.arrived && !f.lost() ? 1 : 0;
    } else if (const ReplySent& r = c.replies[p.seq];
               r.plannedOwed && !r.blank && !r.fate.arrived && !r.fate.lost() &&
               !sessions_[static_cast<std::size_t>(r.session)].failedAt) {
      return false;
    }
  }
  return open <= dialFailures_ - before.dialFailures;
}

void Simulation::waitQuiet(Clock::duration quiet) {
  const Clock::time_point start = Clock::now();
  const relay::WorkerCounters& k = worker_->counters();
  auto signature = [&] {
    std::uint64_t sum = k.toUpstreamDatagrams.value() + k.toClientDatagrams.value() +
                        k.sessionsOpened.value() + k.listenOverflow.value();
    for (const auto& lost : k.lost) {
      sum += lost.value();
    }
    for (const auto& ended : k.sessionsEnded) {
      sum += ended.value();
    }
    return sum + upstreamArrivals_ + clientArrivals_ + seamEvents_;
  };
  const Tally before{dialFailures_, blanksSent_, blanksArrived_};
  std::uint64_t last = signature();
  Clock::time_point changed = Clock::now();
  while (Clock::now() - start < kRoundBound) {
    std::this_thread::sleep_for(1ms);
    absorb();
    const Clock::time_point now = Clock::now();
    if (const std::uint64_t s = signature(); s != last) {
      last = s;
      changed = now;
    }
    if ((now - changed >= kSettle && accountedFor(before)) || now - changed >= quiet) {
      break;
    }
  }
  for (Pending& p : roundItems_) {
    pending_.push_back(p);
  }
  roundItems_.clear();
}

// What became of each datagram and reply of the rounds up to upToRound, one round
// after its own: long enough for every retry and its line. What has not arrived yet
// is judged at the end, when even a slow relay has had time.
void Simulation::settle(std::uint64_t upToRound, bool final) {
  while (!pending_.empty() && pending_.front().round <= upToRound) {
    const Pending p = pending_.front();
    pending_.pop_front();
    if (p.reply) {
      settleReply(clients_[p.client], p.seq, final);
    } else {
      settleDatagram(clients_[p.client], p.seq, final);
    }
  }
  if (final) {
    for (const Pending& p : std::exchange(unsettled_, {})) {
      if (p.reply) {
        settleReply(clients_[p.client], p.seq, true);
      } else {
        settleDatagram(clients_[p.client], p.seq, true);
      }
    }
  }
}

void Simulation::settleDatagram(Client& c, std::uint32_t seq, bool final) {
  const Fate& f = c.sent[seq].fate;
  const std::string what = datagramName(c, seq);
  if (f.attempts == 0 || (f.lastKnown && f.lastOk)) {
    if (!f.arrived && !final) {
      unsettled_.push_back(Pending{false, c.id, seq, round_});  // a slow relay's, maybe
    } else if (f.attempts == 0 && f.arrived) {
      fail(what + " reached the upstream without a send that the system saw");
    } else if (!f.arrived) {
      // Lost before the relay sent it, or by the upstream's socket: counted at the end.
      ++(f.attempts == 0 ? unexplained_ : leftNotArrived_);
      if (f.attempts == 0 && f.received) {
        // Only a failed dial may lose what the relay took: matched at the end.
        if (takenNotSent_.size() < kMaxViolationsShown) {
          takenNotSent_.push_back(what + " (" + std::to_string(c.sent[seq].bytes) + " bytes)");
        }
        ++takenNotSentCount_;
      }
    }
    return;
  }
  if (!f.lastKnown) {
    return;
  }
  if (f.arrived) {
    fail(what + " reached the upstream although its last send failed with \"" +
         std::strerror(f.lastErr) + "\"");
  }
  if (f.lastReport && f.reports == 1) {
    fail(what + " met an ICMP report (\"" + std::strerror(f.lastErr) +
         "\"), which it did not leave for, and was not sent again");
  }
  expectLine("Forward to server error: write udp 127.0.0.1:" + std::to_string(f.failedOn) + "->" +
             upstreamText() + ": send: " + std::strerror(f.lastErr));
}

void Simulation::settleReply(Client& c, std::uint32_t seq, bool final) {
  const ReplySent& r = c.replies[seq];
  const Session& s = sessions_[static_cast<std::size_t>(r.session)];
  const Fate& f = r.fate;
  if (r.blank) {
    owedBlankReplies_ += s.owes(r) ? 1 : 0;
    return;
  }
  const std::string what = replyName(c, seq) + " on port " + std::to_string(s.port) + " (round " +
                           std::to_string(r.round) + ")";
  if (f.attempts == 0 || (f.lastKnown && f.lastOk)) {
    if (!f.arrived && !final) {
      unsettled_.push_back(Pending{true, c.id, seq, round_});
    } else if (f.attempts == 0 && f.arrived) {
      fail(what + " arrived without a send that the system saw");
    } else if (f.attempts == 0 && s.owes(r)) {
      const Clock::time_point in = r.inSocketBy.value_or(r.after);
      const auto early = std::chrono::duration_cast<std::chrono::microseconds>(
          std::min(s.upstreamSilenceBound(), s.clientSilenceBound()) - in);
      auto ms = [&](Clock::time_point t) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - in).count());
      };
      fail(what + " was never relayed, although it was in the socket " +
           std::to_string(early.count()) + " us before its session could end" +
           (r.inSocketBy ? " (as a marker after it showed)" : "") + "; the session (" +
           (s.adopted ? "adopted, " : "") + "ms from then) opened after " + ms(s.openedAfter) +
           ", took a datagram sent at " + ms(s.clientActiveAfter) +
           (s.repliedAfter == Clock::time_point{}
                ? ", relayed no reply"
                : ", relayed a reply sent at " + ms(s.repliedAfter)));
    } else if (f.attempts == 0) {
      ++excused_;  // its session may have ended first
    } else if (!f.arrived && clientTap_->drops() == 0) {
      fail(what + " left the relay and never reached its client");
    }
    return;
  }
  if (!f.lastKnown) {
    return;
  }
  if (f.arrived) {
    fail(what + " arrived although its last send failed");
  }
  expectLine("Forward to client error: write udp [::]:" + std::to_string(relayPort_) + "->" +
             c.text + ": sendto: " + std::strerror(f.lastErr));
}

// One line for each failure, and none for anything else; a line may come long before
// its failure is known to be final, so what is left over is judged at the end.
void Simulation::checkLog(bool final) {
  for (std::string& line : log_->newMessages()) {
    if (line.starts_with("Session store error: ")) {
      // The store's socket was full for a moment: no datagram is lost for it.
      if (!line.ends_with(": sendmsg: Resource temporarily unavailable")) {
        fail("log line: " + line);
      }
    } else {
      unmatchedLines_.push_back(std::move(line));
    }
  }
  std::erase_if(unmatchedLines_, [&](const std::string& line) {
    auto it = expectedLines_.find(line);
    if (it == expectedLines_.end()) {
      return false;
    }
    if (--it->second == 0) {
      expectedLines_.erase(it);
    }
    return true;
  });
  if (final) {
    for (const std::string& line : unmatchedLines_) {
      fail("a log line for no failure: " + line);
    }
    for (const auto& [line, count] : expectedLines_) {
      fail(std::to_string(count) + " line(s) missing: " + line);
    }
  }
}

void Simulation::checkCounters() {
  using relay::Loss;
  const relay::WorkerCounters& k = worker_->counters();
  for (const std::string& v : kernel_->takeViolations()) {
    fail("the fast path was told of " + v);
  }
  auto lost = [&](Loss why) { return k.lost[static_cast<std::size_t>(why)].value(); };
  for (int tries = 0;; ++tries) {
    const std::uint64_t upDrops = upstreamTap_->drops();
    const std::uint64_t clientDrops = clientTap_->drops();
    std::vector<std::string> wrong;
    auto check = [&](const char* what, std::uint64_t counted, std::uint64_t seen) {
      if (counted != seen) {
        wrong.push_back(std::string(what) + ": counted " + std::to_string(counted) + ", seen " +
                        std::to_string(seen));
      }
    };
    // What the worker sent and what the kernel carried, as the metrics add them.
    const relay::KernelPath::Totals carried = kernel_->totals();
    check("datagrams to the upstream", k.toUpstreamDatagrams.value() + carried.toUpstreamDatagrams,
          upstreamArrivals_ + upDrops);
    check("datagrams to clients", k.toClientDatagrams.value() + carried.toClientDatagrams,
          clientArrivals_ + clientDrops);
    if (upDrops == 0) {
      check("bytes to the upstream", k.toUpstreamBytes.value() + carried.toUpstreamBytes,
            upstreamBytes_);
    }
    if (clientDrops == 0) {
      check("bytes to clients", k.toClientBytes.value() + carried.toClientBytes, clientBytes_);
    }
    if (notKnown_ == 0) {
      check("lost sending to the upstream", lost(Loss::sendToUpstream), upstreamLost_);
      check("lost sending to clients", lost(Loss::sendToClient), clientLost_);
    }
    check("lost to failed dials", lost(Loss::dialFailure), dialFailures_);
    check("lost as refused sources", lost(Loss::refusedSource), 0);
    check("lost to the session limit", lost(Loss::sessionLimit), 0);
    check("sessions ended by failed receives",
          k.sessionsEnded[static_cast<std::size_t>(relay::SessionEnd::receiveFailure)].value(),
          receiveFailures_);
    check("sessions taken back", k.sessionsRestored.value(), adopted_);
    if (wrong.empty()) {
      return;
    }
    if (tries == 1) {
      for (const std::string& w : wrong) {
        fail("the worker's counters: " + w);
      }
      return;
    }
    std::this_thread::sleep_for(20ms);  // a count read in the middle of its update
    absorb();
  }
}

// epoll only: the worker's poller watches no descriptor that it has closed, nor one
// whose number went to another file since.
void Simulation::checkWatches() {
  auto stale = [&] {
    std::vector<std::string> found;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(workerEpollFd_));
    for (std::string line; std::getline(info, line);) {
      int fd = -1;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %*x data: %*x pos:%*d ino:%lx", &fd, &ino) ==
          2) {
        if (inodeOf(fd) != ino) {
          found.push_back(std::to_string(fd) + " (inode " + std::to_string(ino) + ")");
        }
      }
    }
    return found;
  };
  std::vector<std::string> first = stale();
  if (first.empty()) {
    return;
  }
  std::this_thread::sleep_for(20ms);  // a session that the loop is closing just now
  for (const std::string& w : stale()) {
    if (std::find(first.begin(), first.end(), w) != first.end()) {
      fail("the worker's poller still watches descriptor " + w + ", which it closed");
    }
  }
}

// The relay closes only what it owns: the test's own sockets name what they did.
void Simulation::checkDescriptors() {
  for (const Client& c : clients_) {
    if (inodeOf(c.fd) != c.inode) {
      fail("client " + c.text + "'s descriptor " + std::to_string(c.fd) +
           " names another file: something closed it");
    }
  }
}

void Simulation::finish() {
  if (!workerEnded_.load()) {
    // One datagram more: the relay reads its listening socket's count of drops with it.
    for (Client& c : clients_) {
      if (!c.switching && Clock::now() >= c.asleepUntil) {
        ++round_;
        sendDatagram(c, kHeaderBytes);
        waitQuiet();
        break;
      }
    }
    // Every client falls silent while the upstream goes on: each session ends by its
    // client's silence, whatever the upstream sends.
    const Clock::time_point drainStart = Clock::now();
    const Clock::duration drainBound = 10 * (kTimeout + kCleanup);
    while (worker_->counters().sessionsOpen() > 0 && Clock::now() - drainStart < drainBound &&
           !workerEnded_.load()) {
      ++round_;
      sendUpdates();
      waitQuiet();
      settle(round_ - 1);
      checkLog(false);
      store_->release();
      std::this_thread::sleep_for(50ms);
    }
  }
  if (workerEnded_.load()) {
    fail("the worker's loop ended: " + workerError_);  // first: all else follows from it
  }
  ++round_;
  waitQuiet();
  absorb();
  settle(round_, true);
  checkLog(true);
  checkCounters();
  if (poller_ == platform::Poller::epoll) {
    checkWatches();
  }
  if (workerEnded_.load()) {
    return;
  }
  const relay::WorkerCounters& k = worker_->counters();
  using relay::SessionEnd;
  auto ended = [&](SessionEnd why) {
    return k.sessionsEnded[static_cast<std::size_t>(why)].value();
  };
  if (k.sessionsOpen() != 0) {
    fail(std::to_string(k.sessionsOpen()) + " sessions still open after every client fell silent");
  }
  if (kernel_->entries() != 0 || kernel_->made() != k.sessionsOpened.value()) {
    fail("the fast path has " + std::to_string(kernel_->entries()) + " entries left of " +
         std::to_string(kernel_->made()) + " made for " + std::to_string(k.sessionsOpened.value()) +
         " sessions opened");
  }
  const std::uint64_t fresh = sessions_.size() - adopted_;
  if (k.sessionsOpened.value() - k.sessionsRestored.value() < fresh) {
    fail("the upstream saw " + std::to_string(fresh) + " new sessions, the worker counted " +
         std::to_string(k.sessionsOpened.value() - k.sessionsRestored.value()));
  }
  if (round_ > 100 &&
      (ended(SessionEnd::clientSilence) == 0 || ended(SessionEnd::upstreamSilence) == 0)) {
    fail("no session ended by one side's silence");
  }
  // What the relay took from its listening socket and never sent, it lost to a failed
  // dial: one datagram each (some of them blanks, which are not told apart).
  if (takenNotSentCount_ > dialFailures_) {
    std::string named;
    for (const std::string& what : takenNotSent_) {
      named += "; " + what;
    }
    fail(std::to_string(takenNotSentCount_) + " datagrams taken by the relay were never sent, " +
         std::to_string(dialFailures_) + " dials failed" + named);
  }
  // Every datagram that did not reach the upstream is counted by its cause.
  const std::uint64_t blanksMissing = blanksSent_ - std::min(blanksSent_, blanksArrived_);
  const std::uint64_t missing = unexplained_ + blanksMissing + leftNotArrived_;
  const std::uint64_t listenDrops = std::max(k.listenOverflow.value(), socketDrops(listeningFd_));
  const std::uint64_t upstreamDrops = upstreamTap_->drops();
  const std::uint64_t explained = listenDrops + dialFailures_ + upstreamDrops;
  // The kernel's input queues count drops of the whole machine: up to that many more.
  const std::uint64_t inQueues = backlogDrops() - backlogDropsAtStart_;
  if (missing < explained || missing > explained + inQueues) {
    fail(std::to_string(missing) + " datagrams never reached the upstream with no failed send (" +
         std::to_string(unexplained_ - takenNotSentCount_) + " never taken by the relay, " +
         std::to_string(takenNotSentCount_) + " taken and not sent, " +
         std::to_string(leftNotArrived_) + " sent, " + std::to_string(blanksMissing) +
         " blanks), " + std::to_string(explained) + " explained (" + std::to_string(listenDrops) +
         " dropped by the listening socket, " + std::to_string(upstreamDrops) +
         " by the upstream's, " + std::to_string(dialFailures_) + " failed dials), " +
         std::to_string(inQueues) + " dropped in the kernel's input queues meanwhile");
  }
  std::uint64_t blankRepliesSeen = 0;
  for (const Client& c : clients_) {
    blankRepliesSeen += c.blankRepliesSeen;
  }
  if (blankRepliesSeen > blankRepliesSent_ || blankRepliesSeen < owedBlankReplies_) {
    fail(std::to_string(blankRepliesSeen) + " empty replies arrived of " +
         std::to_string(blankRepliesSent_) + " sent, " + std::to_string(owedBlankReplies_) +
         " owed");
  }
}

class SimulationTest : public ::testing::TestWithParam<platform::Poller> {};

TEST_P(SimulationTest, EveryDatagramReachesItsPeerOnceInOrderOrIsCountedLost) {
  if (GetParam() == platform::Poller::ioUring && !platform::IoRing::available()) {
    GTEST_SKIP() << "this system refuses io_uring";
  }
  const std::uint64_t seed = seedFromEnvironment();
  SCOPED_TRACE("RELAY_SIMULATION_SEED=" + std::to_string(seed));
  std::cout << "Simulation seed " << seed << std::endl;
  Simulation sim(GetParam(), seed);
  std::string why;
  if (!sim.setUp(why)) {
    GTEST_SKIP() << why;
  }
  sim.run();
}

INSTANTIATE_TEST_SUITE_P(Pollers, SimulationTest,
                         ::testing::Values(platform::Poller::epoll, platform::Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == platform::Poller::epoll ? "Epoll" : "IoUring";
                         });

}  // namespace
