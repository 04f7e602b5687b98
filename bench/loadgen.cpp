// The benchmark's load generator. Every datagram carries its client, size and
// sequence number and a pattern derived from them, so that a lost, corrupted or
// misdelivered echo is counted. Prints one line of key=value figures.
//
//   loadgen --target IP:PORT --mode throughput --clients C --inflight W --size B --seconds S
//           [--refill batch|single]
//   loadgen --target IP:PORT --mode latency --seconds S [--size B]
//   loadgen --target IP:PORT --mode sessions --clients N [--wait S]
//   loadgen --target IP:PORT --mode newsessions --clients N
//   loadgen --target IP:PORT --mode bursts --burst N --bursts K --rate R [--size B] [--wait S]
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "datagram_format.hpp"

namespace {

using bench::fill;
using bench::kHeader;
using bench::patternByte;

// Bounds the message arrays of sendBatch, receiveBatch and bursts, and so the scratch buffers
// their callers pass: sending needs up to kBatch * size bytes, receiving kBatch slots of at least
// 65536 bytes, which makes 4 MiB. Raising it without resizing those buffers would write past their
// end.
constexpr int kBatch = 64;

struct Options {
  std::string target = "10.77.1.1:1000";
  std::string mode = "throughput";
  int clients = 1;
  // In throughput mode this is the window of each client; in sessions mode it is one window shared
  // by all clients.
  int inflight = 1;
  std::size_t size = 64;
  double seconds = 2.0;
  // Throughput and latency runs send during this time too, but leave it out of the rate and the
  // round-trip samples.
  double warmup = 0.3;
  // Sessions mode counts this from its start, as the limit of the whole run; bursts mode adds it
  // after the time set aside for its requests.
  double wait = 5.0;
  // How a throughput client keeps its window full: "batch" sends as many new datagrams
  // as replies came, in one sendmmsg; "single" sends one datagram per reply, each with a
  // send() of its own, as most real clients do. The relay's batching gains least there.
  std::string refill = "batch";
  // Bursts: replies asked for at once, how many such requests, and the replies a
  // second that they make on average (a request every burst/rate seconds).
  long burst = 100;
  long bursts = 100;
  double rate = 10000;
};

// Reads errno, so it has to be called straight after the call that failed. It exits with 1, where
// a bad option, target or mode exits with 2.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The monotonic clock does not jump when the wall clock is set, so differences are usable as round
// trips and deadlines. The seconds are widened to 64 bits before the multiplication, which would
// overflow 32 bits after two seconds.
std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Takes the arguments as name and value pairs, so a repeated option keeps its last value. Apart
// from the size, values are stored as converted; the modes that need a range clamp it themselves.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--target")
      o.target = v;
    else if (k == "--mode")
      o.mode = v;
    else if (k == "--clients")
      o.clients = std::atoi(v);
    else if (k == "--inflight")
      o.inflight = std::atoi(v);
    else if (k == "--size")
      o.size = static_cast<std::size_t>(std::atol(v));
    else if (k == "--seconds")
      o.seconds = std::atof(v);
    else if (k == "--warmup")
      o.warmup = std::atof(v);
    else if (k == "--wait")
      o.wait = std::atof(v);
    else if (k == "--refill")
      o.refill = v;
    else if (k == "--burst")
      o.burst = std::atol(v);
    else if (k == "--bursts")
      o.bursts = std::atol(v);
    else if (k == "--rate")
      o.rate = std::atof(v);
    else {
      std::fprintf(stderr, "loadgen: unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  // fill writes the 16 header bytes whatever size it is given, so a smaller buffer would be
  // overrun: --size 8 becomes 16.
  o.size = std::max(o.size, kHeader);
  return o;
}

sockaddr_in targetAddress(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "loadgen: bad target %s\n", text.c_str());
    std::exit(2);
  }
  return a;
}

// Connecting a UDP socket fixes its peer, so the modes can send without an address and the kernel
// delivers only what comes from the target. Being non-blocking, a full send buffer makes a send
// fail instead of stalling the loop that serves the other clients. The caller owns the descriptor.
int connectedSocket(const sockaddr_in& target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  // Asks for 4 MiB so that replies arriving together can wait while other sockets are served. The
  // kernel may grant less, according to its own limit; the run goes on either way.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    die("connect");
  }
  return fd;
}

// Lifts the soft limit on open files to the hard one, which needs no privilege; sessions mode
// holds a socket open for each client.
void raiseFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

enum class Check { ok, corrupted, misdelivered };

// The order of the tests decides the verdict. The length comes first, because the header can be
// read only if 16 bytes are there; then the size field, then the client, then the pattern. A
// datagram of the right size with another client's id is therefore misdelivered, whatever its
// pattern. The pattern is recomputed from the sequence number in the datagram itself: client 1,
// sequence 2, offset 16 gives 7 + 26 + 16 = 49. Whether that number was expected is left to the
// caller.
Check check(const char* p, std::size_t len, std::size_t size, std::uint32_t client) {
  if (len != size || len < kHeader) return Check::corrupted;
  std::uint32_t c, sz;
  std::uint64_t seq;
  std::memcpy(&c, p, 4);
  std::memcpy(&sz, p + 4, 4);
  std::memcpy(&seq, p + 8, 8);
  if (sz != size) return Check::corrupted;
  if (c != client) return Check::misdelivered;
  for (std::size_t i = kHeader; i < len; ++i) {
    if (static_cast<unsigned char>(p[i]) != patternByte(c, seq, i)) return Check::corrupted;
  }
  return Check::ok;
}

// The meaning depends on the mode. In throughput and sessions, received includes the corrupted and
// misdelivered ones, so that sent - received is the loss. In bursts, sent counts requests, and
// received counts only good replies seen for the first time.
struct Counts {
  long sent = 0, received = 0, corrupted = 0, misdelivered = 0;
};

// Copied freely into vectors, since it does not close fd when destroyed. The id is what check
// compares with the datagram's, so it must differ between clients for a misdelivered echo to show.
struct Client {
  int fd;
  std::uint32_t id;
  // Advances in sendBatch only by what the kernel accepted, so a datagram that was filled but not
  // sent leaves no gap in the numbers.
  std::uint64_t nextSeq = 0;
  long outstanding = 0;
  // Time of the last reply, or of the last forced refill, in nowNs terms.
  std::int64_t lastReply = 0;
};

// Sends n datagrams on one client, in one sendmmsg where it can.
void sendBatch(Client& c, int n, std::size_t size, std::vector<char>& scratch, Counts& counts) {
  while (n > 0) {
    // A window of 100 goes out as 64 and then 36. After a partial send, say 10 of 64, the next
    // round fills its buffers again from the first number not yet sent.
    const int k = std::min(n, kBatch);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int i = 0; i < k; ++i) {
      char* p = &scratch[static_cast<std::size_t>(i) * size];
      fill(p, size, c.id, c.nextSeq + static_cast<std::uint64_t>(i));
      iov[i] = {p, size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(c.fd, msgs, static_cast<unsigned>(k), 0);
    if (sent <= 0) return;  // the socket buffer is full: the window refills later
    c.nextSeq += static_cast<std::uint64_t>(sent);
    c.outstanding += sent;
    counts.sent += sent;
    n -= sent;
  }
}

// Receives what waits on one client; returns how many arrived.
int receiveBatch(Client& c, std::size_t size, std::vector<char>& scratch, Counts& counts) {
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  // A slot holds the largest UDP datagram, even when a small one is expected. With slots of just
  // size bytes, an overlong reply would be cut to the expected length and pass the length test in
  // check.
  const std::size_t slot = std::max<std::size_t>(size, 65536);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {&scratch[static_cast<std::size_t>(i) * slot], slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Takes at most 64 datagrams. The rest is not forgotten: the epoll registration is
  // level-triggered, so the socket is reported again at the next wait.
  int n = ::recvmmsg(c.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    switch (check(static_cast<char*>(iov[i].iov_base), msgs[i].msg_len, size, c.id)) {
      case Check::ok:
        ++counts.received;
        break;
      case Check::corrupted:
        ++counts.corrupted;
        ++counts.received;
        break;
      case Check::misdelivered:
        ++counts.misdelivered;
        ++counts.received;
        break;
    }
  }
  c.outstanding -= n;
  return n;
}

// A closed loop: each client starts with a full window, and from then on replies trigger new
// sends, so the rate settles at what the path can carry. One thread serves all clients, which is
// why they can share the two scratch buffers.
int throughput(const Options& o) {
  const sockaddr_in target = targetAddress(o.target);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients;
  for (int i = 0; i < o.clients; ++i) {
    Client c{connectedSocket(target), static_cast<std::uint32_t>(i + 1)};
    clients.push_back(c);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the client's index, which receiveBatch's callers use to find it in the
    // vector again.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
  }
  std::vector<char> sendScratch(kBatch * o.size);
  std::vector<char> recvScratch(kBatch * std::max<std::size_t>(o.size, 65536));
  Counts counts;
  const std::int64_t start = nowNs();
  // With the defaults, measuring runs from 0.3 s to 2.3 s after the start.
  const std::int64_t measureFrom = start + static_cast<std::int64_t>(o.warmup * 1e9);
  const std::int64_t measureTo = measureFrom + static_cast<std::int64_t>(o.seconds * 1e9);
  for (auto& c : clients) {
    c.lastReply = start;
    sendBatch(c, o.inflight, o.size, sendScratch, counts);
  }
  long receivedAtFrom = -1, receivedAtTo = -1;
  // The extra element keeps the array from being empty, as epoll_wait refuses a maximum of zero
  // events.
  std::vector<epoll_event> events(clients.size() + 1);
  std::int64_t now = start;
  std::int64_t lastRefill = start;
  while (now < measureTo) {
    // The 10 ms limit lets the loop look at the clock and refill silent clients even when no reply
    // comes at all.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    now = nowNs();
    // Taken before this round's replies are read, so they fall inside the measured time; -1 marks
    // that the snapshot has not been taken.
    if (receivedAtFrom < 0 && now >= measureFrom) receivedAtFrom = counts.received;
    for (int i = 0; i < n; ++i) {
      Client& c = clients[events[i].data.u64];
      int got = receiveBatch(c, o.size, recvScratch, counts);
      if (got > 0) {
        c.lastReply = now;
        if (o.refill == "single") {
          for (int k = 0; k < got; ++k) {
            sendBatch(c, 1, o.size, sendScratch, counts);
          }
        } else {
          sendBatch(c, got, o.size, sendScratch, counts);
        }
      }
    }
    // A window that a loss left short is refilled after 200 ms of silence.
    if (now - lastRefill > 50'000'000) {
      // The clients are scanned at most about every 50 ms, not at each wakeup, which would cost
      // time with many of them.
      lastRefill = now;
      for (auto& c : clients) {
        if (now - c.lastReply > 200'000'000) {
          // Restarts the silence, so that a client that stays mute gets a new window every 200 ms
          // or so and not at each scan.
          c.lastReply = now;
          c.outstanding = 0;
          sendBatch(c, o.inflight, o.size, sendScratch, counts);
        }
      }
    }
  }
  // Fixed before the drain: replies that arrive later lower the loss but do not raise the rate.
  // The drain sends nothing, so sent stays as it is.
  receivedAtTo = counts.received;
  if (receivedAtFrom < 0) receivedAtFrom = 0;
  // Drain what is still on its way, then count the rest as lost.
  const std::int64_t drainUntil = nowNs() + 300'000'000;
  while (nowNs() < drainUntil) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i)
      receiveBatch(clients[events[i].data.u64], o.size, recvScratch, counts);
  }
  const double rate = static_cast<double>(receivedAtTo - receivedAtFrom) / o.seconds;
  std::printf("rate=%.0f sent=%ld received=%ld lost=%ld corrupted=%ld misdelivered=%ld\n", rate,
              counts.sent, counts.received, counts.sent - counts.received, counts.corrupted,
              counts.misdelivered);
  return 0;
}

// One datagram is on its way at a time, so the samples hold no queueing behind the client's own
// traffic. Losses and bad replies are counted from the start, samples only after the warm-up.
int latency(const Options& o) {
  const sockaddr_in target = targetAddress(o.target);
  Client c{connectedSocket(target), 1};
  std::vector<char> out(o.size), in(65536);
  std::vector<double> rtts;
  long lost = 0, bad = 0;
  const std::int64_t start = nowNs();
  const std::int64_t warm = start + static_cast<std::int64_t>(o.warmup * 1e9);
  const std::int64_t until = warm + static_cast<std::int64_t>(o.seconds * 1e9);
  for (std::int64_t now = start; now < until; now = nowNs()) {
    fill(out.data(), o.size, c.id, c.nextSeq);
    const std::int64_t t0 = nowNs();
    if (::send(c.fd, out.data(), o.size, 0) < 0) die("send");
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      ++lost;
      ++c.nextSeq;
      continue;
    }
    ssize_t n = ::recv(c.fd, in.data(), in.size(), 0);
    // Read before check runs, so that verifying the pattern is not part of the round trip.
    const std::int64_t t1 = nowNs();
    if (n < 0 || check(in.data(), static_cast<std::size_t>(n), o.size, c.id) != Check::ok) ++bad;
    ++c.nextSeq;
    if (t0 >= warm) rtts.push_back(static_cast<double>(t1 - t0) / 1000.0);
  }
  std::sort(rtts.begin(), rtts.end());
  // Needs rtts sorted. Takes the element at q times the count, rounded down: 150 samples give
  // index 148 for 0.99. The clamp keeps the index inside the vector should the product reach the
  // count.
  auto pct = [&](double q) {
    return rtts.empty()
               ? 0.0
               : rtts[std::min(rtts.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(rtts.size())))];
  };
  std::printf("samples=%zu p50_us=%.1f p99_us=%.1f lost=%ld corrupted=%ld\n", rtts.size(), pct(0.5),
              pct(0.99), lost, bad);
  return 0;
}

// Every client sends one datagram; counts the answers and when the last one came.
int sessions(const Options& o) {
  raiseFileLimit();
  const sockaddr_in target = targetAddress(o.target);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients;
  clients.reserve(static_cast<std::size_t>(o.clients));
  for (int i = 0; i < o.clients; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      die("connect");
    clients.push_back({fd, static_cast<std::uint32_t>(i + 1)});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // At most --inflight first datagrams unanswered at once, so that the burst does
  // not overflow the listening socket's receive buffer; one unanswered for 200 ms
  // stops counting against the window.
  const std::size_t window = static_cast<std::size_t>(std::max(1, o.inflight));
  std::vector<char> out(o.size), in(65536);
  std::vector<std::int64_t> sentAt(clients.size(), 0);
  std::vector<bool> answered(clients.size(), false);
  // Indices in the order sent, so the front is the oldest and its age decides for the queue. An
  // answered client behind an unanswered one keeps its place until the front leaves, at most about
  // 200 ms after it was sent.
  std::deque<std::size_t> pending;
  Counts counts;
  const std::int64_t t0 = nowNs();
  // Starts at t0, so a run without answers prints tlast equal to t0.
  std::int64_t tLast = t0;
  std::vector<epoll_event> events(256);
  const std::int64_t until = t0 + static_cast<std::int64_t>(o.wait * 1e9);
  std::size_t next = 0;
  for (std::int64_t now = t0; now < until; now = nowNs()) {
    while (!pending.empty() &&
           (answered[pending.front()] || now - sentAt[pending.front()] > 200'000'000)) {
      pending.pop_front();
    }
    // Ends before the deadline once all clients have had their turn and either every sent datagram
    // is matched by an answer or the last one has aged out of the window.
    if (next == clients.size() && (pending.empty() || counts.received == counts.sent)) {
      break;
    }
    while (next < clients.size() && pending.size() < window) {
      Client& c = clients[next];
      fill(out.data(), o.size, c.id, 0);
      // A send that fails is not counted as sent and not repeated, but still enters the window and
      // leaves it by age.
      if (::send(c.fd, out.data(), o.size, 0) == static_cast<ssize_t>(o.size)) ++counts.sent;
      sentAt[next] = nowNs();
      pending.push_back(next++);
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) {
      const std::size_t index = events[i].data.u64;
      Client& c = clients[index];
      // Reads until the socket is empty, which the non-blocking recv reports as an error.
      while (true) {
        ssize_t len = ::recv(c.fd, in.data(), in.size(), 0);
        if (len < 0) break;
        ++counts.received;
        answered[index] = true;
        Check k = check(in.data(), static_cast<std::size_t>(len), o.size, c.id);
        if (k == Check::corrupted) ++counts.corrupted;
        if (k == Check::misdelivered) ++counts.misdelivered;
        tLast = nowNs();
      }
    }
  }
  std::printf("answered=%ld sent=%ld t0=%lld tlast=%lld corrupted=%ld misdelivered=%ld\n",
              counts.received, counts.sent, static_cast<long long>(t0),
              static_cast<long long>(tLast), counts.corrupted, counts.misdelivered);
  return 0;
}

// New clients one after another: the round trip of each one's first datagram, which
// includes opening its session.
int newSessions(const Options& o) {
  const sockaddr_in target = targetAddress(o.target);
  std::vector<double> rtts;
  std::vector<char> out(o.size), in(65536);
  long lost = 0;
  // The sockets stay open until the end. Closing each one at once would let the kernel hand its
  // port to a later client, whose datagram could then look like one of an earlier session.
  std::vector<int> fds;
  for (int i = 0; i < o.clients; ++i) {
    int fd = connectedSocket(target);
    fds.push_back(fd);
    fill(out.data(), o.size, 1, 0);
    const std::int64_t t0 = nowNs();
    if (::send(fd, out.data(), o.size, 0) < 0) die("send");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      ++lost;
      continue;
    }
    (void)::recv(fd, in.data(), in.size(), 0);
    rtts.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("new_p50_us=%.1f new_max_us=%.1f lost=%ld\n",
              rtts.empty() ? 0.0 : rtts[rtts.size() / 2], rtts.empty() ? 0.0 : rtts.back(), lost);
  for (int fd : fds) ::close(fd);
  return 0;
}

// What the kernel dropped at a socket for want of room in its receive buffer.
long socketDrops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // Returns -1 where the counter cannot be read, to keep that apart from no drops; it is printed
  // as it stands in client_drops.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return -1;
  return info[SK_MEMINFO_DROPS];
}

// One client asks for bursts of replies, sent back-to-back by the upstream, one request
// every burst/rate seconds, and counts what arrives of each burst. Bounded: --bursts
// requests, then --wait seconds for what is still on its way.
int bursts(const Options& o) {
  const sockaddr_in target = targetAddress(o.target);
  Client c{connectedSocket(target), 1};
  // Held to the number of replies the echo server grants one request; asking for more would show
  // the difference as loss.
  const auto n = static_cast<std::uint64_t>(std::clamp<long>(o.burst, 1, bench::kMaxBurst));
  // Limits the run to ten million replies, one byte each in seen. Bursts of 65536 allow 152
  // requests, bursts of 100 allow 100000.
  const auto k =
      static_cast<std::size_t>(std::clamp<long>(o.bursts, 1, static_cast<long>(10'000'000 / n)));
  // 100 replies at 10000 a second give a request every 10,000,000 ns. The rate is raised to at
  // least 1, which also rules out a division by zero.
  const auto interval =
      static_cast<std::int64_t>(static_cast<double>(n) / std::max(o.rate, 1.0) * 1e9);
  auto request = [&](std::uint64_t first, std::uint64_t count) {
    bench::BurstRequest req{c.id, bench::kBurstRequest, first, static_cast<std::uint32_t>(count),
                            static_cast<std::uint32_t>(o.size)};
    return ::send(c.fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
  };
  const std::size_t slot = std::max<std::size_t>(o.size, 65536);
  std::vector<char> scratch(kBatch * slot);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  // Sequence number 0 is the warm-up's; burst b is numbered from 1 + b * n.
  std::vector<std::uint8_t> seen(k * n, 0);
  std::vector<std::uint64_t> got(k, 0);
  std::vector<std::int64_t> sentAt(k, 0), lastAt(k, 0);
  Counts counts;
  long duplicates = 0, failedRequests = 0;
  bool warmedUp = false;
  // Empties the socket and books each reply: bad ones first, then the warm-up, numbers out of
  // range and duplicates, so that only a first good arrival reaches received, got and lastAt. A
  // batch of fewer than 64 means the queue was empty, which saves a last call.
  auto drain = [&] {
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {&scratch[static_cast<std::size_t>(i) * slot], slot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int taken = ::recvmmsg(c.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (taken <= 0) return;
      const std::int64_t now = nowNs();
      for (int i = 0; i < taken; ++i) {
        const char* p = static_cast<char*>(iov[i].iov_base);
        const Check ck = check(p, msgs[i].msg_len, o.size, c.id);
        if (ck != Check::ok) {
          ++(ck == Check::corrupted ? counts.corrupted : counts.misdelivered);
          continue;
        }
        std::uint64_t seq;
        std::memcpy(&seq, p + 8, 8);
        if (seq == 0) {
          warmedUp = true;
          continue;
        }
        // Guards the index into seen: with 100 bursts of 100, the valid numbers are 1 to 10000.
        if (seq > k * n) {
          ++counts.corrupted;
          continue;
        }
        if (seen[seq - 1]++ != 0) {
          ++duplicates;
          continue;
        }
        ++counts.received;
        // With bursts of 100, number 100 belongs to burst 0 and 101 to burst 1.
        const std::size_t b = (seq - 1) / n;
        ++got[b];
        lastAt[b] = now;
      }
      if (taken < kBatch) return;
    }
  };
  // Uses ppoll because the time between requests can be below poll's millisecond: bursts of 1 at
  // 10000 a second are 100 microseconds apart. A moment already past becomes a wait of zero, as a
  // negative timeout is an error.
  auto waitReadable = [&](std::int64_t until) {
    const std::int64_t left = std::max<std::int64_t>(0, until - nowNs());
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{c.fd, POLLIN, 0};
    if (::ppoll(&p, 1, &ts, nullptr) > 0) drain();
  };
  // The session opens with a burst of one, answered before the bursts start (or 1 s).
  request(0, 1);
  for (const std::int64_t until = nowNs() + 1'000'000'000; !warmedUp && nowNs() < until;) {
    waitReadable(until);
  }
  const std::int64_t start = nowNs();
  const std::int64_t end =
      start + static_cast<std::int64_t>(k) * interval + static_cast<std::int64_t>(o.wait * 1e9);
  std::size_t next = 0;
  for (std::int64_t now = start; now < end; now = nowNs()) {
    // Due times are counted from start, not from the previous request, so a delay does not shift
    // the schedule: overdue requests follow one another until it is caught up.
    if (next < k && now >= start + static_cast<std::int64_t>(next) * interval) {
      sentAt[next] = now;
      if (request(1 + next * n, n)) {
        ++counts.sent;
      } else {
        ++failedRequests;
      }
      ++next;
      continue;
    }
    // Stops early when every reply to the accepted requests is in; failed requests expect none.
    if (next == k && counts.received == counts.sent * static_cast<long>(n)) break;
    waitReadable(next < k ? start + static_cast<std::int64_t>(next) * interval : end);
  }
  drain();
  std::uint64_t worst = 0, whole = 0;
  std::vector<double> spans;
  for (std::size_t b = 0; b < next; ++b) {
    // Lost replies of the worst burst. One whose request failed has received nothing and counts
    // here as wholly lost, though expected leaves it out.
    worst = std::max(worst, n - got[b]);
    whole += got[b] == n ? 1 : 0;
    // From the request to the last new reply, in microseconds. Bursts of which nothing arrived
    // have no span and stay out of the median.
    if (got[b] > 0) spans.push_back(static_cast<double>(lastAt[b] - sentAt[b]) / 1000.0);
  }
  std::sort(spans.begin(), spans.end());
  const long expected = counts.sent * static_cast<long>(n);
  std::printf(
      "bursts=%ld burst=%llu expected=%ld received=%ld lost=%ld loss_pct=%.3f "
      "worst_burst_lost_pct=%.3f whole_bursts=%llu span_p50_us=%.1f duplicates=%ld "
      "corrupted=%ld misdelivered=%ld failed_requests=%ld client_drops=%ld\n",
      counts.sent, static_cast<unsigned long long>(n), expected, counts.received,
      expected - counts.received,
      expected > 0
          ? 100.0 * static_cast<double>(expected - counts.received) / static_cast<double>(expected)
          : 0.0,
      100.0 * static_cast<double>(worst) / static_cast<double>(n),
      static_cast<unsigned long long>(whole), spans.empty() ? 0.0 : spans[spans.size() / 2],
      duplicates, counts.corrupted, counts.misdelivered, failedRequests, socketDrops(c.fd));
  return 0;
}

}  // namespace

// The finished modes return 0 even when datagrams were lost or damaged, so a caller has to read
// the printed figures to judge a run.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.mode == "throughput") return throughput(o);
  if (o.mode == "latency") return latency(o);
  if (o.mode == "sessions") return sessions(o);
  if (o.mode == "newsessions") return newSessions(o);
  if (o.mode == "bursts") return bursts(o);
  std::fprintf(stderr, "loadgen: unknown mode %s\n", o.mode.c_str());
  return 2;
}
