// The fast path's parser against the host's own stack. Random frames, mutations of a
// session's datagrams in both families and directions (every header field, lengths,
// extension header chains, fragments, options, checksums, tags, link addresses,
// truncations, padding), each decided twice in the relay's namespace of the test
// network: by the program (the kernel's test run, BPF_PROG_TEST_RUN, the session in the
// maps) and by the stack (the same frame put on the relay's link through a packet
// socket, no program attached, the session's socket bound as the relay's is). They
// must agree:
//  - carried: the stack delivers the datagram to the session's socket, and the frame
//    out is what the relay's socket would send with that payload (addresses, ports,
//    hop limit, lengths, valid checksums, link addresses, no tag, nothing after it);
//  - up untouched (the direction not held): the stack does not deliver it to the
//    session's socket, or a later carried datagram would overtake it;
//  - held: either (the socket path decides; the direction waits for it).
// The generator is a plain seeded one (no libFuzzer: the test needs root, the test
// network and the kernel's test run). FastPathParserFuzz.AgreesWithTheStack runs a
// bounded number of frames for a bounded time (FAST_PATH_FUZZ_FRAMES,
// FAST_PATH_FUZZ_SECONDS, FAST_PATH_FUZZ_SEED: a longer run of another seed), and
// writes the first 20 frames of each kind of disagreement where FAST_PATH_FUZZ_KEEP names a
// directory; those kept in tests/fastpath/parser_corpus/ replay as rows of
// FastPathParserCorpus.AgreesWithTheStack.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/pkt_cls.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fast_path.skel.h"
#include "fastpath/fast_path_layout.h"
#include "support/frames.hpp"
#include "support/netns.hpp"

namespace {

using testsupport::Bytes;
using testsupport::Frame;
using testsupport::InNamespace;

constexpr std::uint16_t kRelayPort = 1000;
constexpr std::uint16_t kClientPort = 5555;
constexpr std::uint16_t kSessionPort = 40000;
constexpr std::uint16_t kUpstreamPort = 1000;
constexpr std::uint8_t kToUpstreamTtl = 33;
constexpr std::uint8_t kToClientTtl = 44;
constexpr std::uint8_t kClientMac[6] = {0x02, 0, 0, 0, 0x01, 0x02};
constexpr std::uint8_t kUpstreamMac[6] = {0x02, 0, 0, 0, 0x02, 0x02};

struct Addresses {
  const char* client;
  const char* relay;              // on vr1
  const char* relayUpstreamSide;  // on vr2
  const char* upstream;
};

const Addresses& addresses(bool ipv6) {
  static const Addresses v4{"10.77.1.2", "10.77.1.1", "10.77.2.1", "10.77.2.2"};
  static const Addresses v6{"fd77:1::2", "fd77:1::1", "fd77:2::1", "fd77:2::2"};
  return ipv6 ? v6 : v4;
}

// One frame as it arrives at the relay: from the client (on vr1) or the upstream (vr2),
// of a session of the family.
struct Case {
  bool ipv6 = false;
  bool fromClient = true;
  Bytes frame;
  bool own = false;  // read from a file: to the relay's device, whatever its address now
};

std::string hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
    s += (i % 32 == 31) ? '\n' : ' ';
  }
  return s;
}

// A case as a file: lines of "# " comment (what was wrong), "v4|v6 client|upstream",
// "own" where the frame is addressed to the relay's device (whose link address each test
// network draws anew: zeros in the file), then the frame in hexadecimal.
std::string caseText(const Case& c, const std::uint8_t* deviceMac, const std::string& why = "") {
  Case stored = c;
  const bool own = stored.frame.size() >= 6 && std::memcmp(stored.frame.data(), deviceMac, 6) == 0;
  if (own) {
    std::memset(stored.frame.data(), 0, 6);
  }
  return (why.empty() ? "" : "# " + why + "\n") + std::string(c.ipv6 ? "v6" : "v4") +
         (c.fromClient ? " client" : " upstream") + (own ? " own\n" : "\n") + hex(stored.frame) +
         "\n";
}

std::optional<Case> readCase(const std::filesystem::path& path) {
  std::ifstream in(path);
  while (in.peek() == '#') {
    std::string comment;
    std::getline(in, comment);
  }
  std::string family, from, own;
  if (!(in >> family >> from)) {
    return std::nullopt;
  }
  Case c;
  c.ipv6 = family == "v6";
  c.fromClient = from == "client";
  std::getline(in, own);
  c.own = own.find("own") != std::string::npos;
  for (std::string byte; in >> byte;) {
    c.frame.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return c;
}

std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

fp_rewrite rewriteTo(bool ipv6, const char* saddr, std::uint16_t sport, const char* daddr,
                     std::uint16_t dport, std::uint8_t ttl) {
  fp_rewrite rw{};
  const Bytes s = testsupport::addressBytes(ipv6, saddr);
  const Bytes d = testsupport::addressBytes(ipv6, daddr);
  std::memcpy(rw.saddr, s.data(), s.size());
  std::memcpy(rw.daddr, d.data(), d.size());
  rw.sport = htons(sport);
  rw.dport = htons(dport);
  rw.family = ipv6 ? 6 : 4;
  rw.ttl = ttl;
  return rw;
}

fp_flow_key keyOf(bool ipv6, const char* saddr, std::uint16_t sport, const char* daddr,
                  std::uint16_t dport) {
  fp_flow_key key{};
  const Bytes s = testsupport::addressBytes(ipv6, saddr);
  const Bytes d = testsupport::addressBytes(ipv6, daddr);
  std::memcpy(key.saddr, s.data(), s.size());
  std::memcpy(key.daddr, d.data(), d.size());
  key.sport = htons(sport);
  key.dport = htons(dport);
  key.family = ipv6 ? 6 : 4;
  return key;
}

sockaddr_storage socketAddress(bool ipv6, const char* text, std::uint16_t port, socklen_t& size) {
  sockaddr_storage ss{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    size = sizeof *a;
  }
  return ss;
}

// What the program did with a frame.
enum class Verdict { carried, held, up, dropped };

const char* nameOf(Verdict v) {
  switch (v) {
    case Verdict::carried:
      return "carried";
    case Verdict::held:
      return "up, held";
    case Verdict::up:
      return "up untouched";
    case Verdict::dropped:
      return "dropped";
  }
  return "?";
}

struct Judgement {
  std::string kind;          // the disagreement without its figures: what the run counts by
  bool runnable = true;      // the kernel's test run takes the frame (not one cut short in
                             // its IP header: EINVAL)
  std::string disagreement;  // empty where the program and the stack agree
  Verdict verdict = Verdict::up;
  int delivered = 0;  // datagrams the stack gave the session's socket
};

// The relay's namespace with the program loaded (not attached), one session in its
// maps, the sockets the relay would hold for it, and a packet socket on the far end of
// each of the relay's links.
class Bench {
 public:
  Bench() {
    for (const char* neighbour : {"10.77.1.2 lladdr 02:00:00:00:01:02 dev vr1",
                                  "fd77:1::2 lladdr 02:00:00:00:01:02 dev vr1",
                                  "10.77.2.2 lladdr 02:00:00:00:02:02 dev vr2",
                                  "fd77:2::2 lladdr 02:00:00:00:02:02 dev vr2"}) {
      EXPECT_EQ(
          net_.exec(net_.relay(), std::string("ip neigh replace ") + neighbour + " nud permanent"),
          0);
    }
    testsupport::linkAddressOf(net_.relay(), "vr1", vr1Mac_);
    testsupport::linkAddressOf(net_.relay(), "vr2", vr2Mac_);
    {
      InNamespace inside(net_.relay());
      vr1_ = static_cast<int>(if_nametoindex("vr1"));
      vr2_ = static_cast<int>(if_nametoindex("vr2"));
      for (bool ipv6 : {false, true}) {
        const Addresses& a = addresses(ipv6);
        listening_[ipv6] = socketOf(ipv6, ipv6 ? "::" : "0.0.0.0", kRelayPort, nullptr, 0);
        session_[ipv6] =
            socketOf(ipv6, a.relayUpstreamSide, kSessionPort, a.upstream, kUpstreamPort);
      }
    }
    fromClient_ = std::make_unique<testsupport::FrameSender>(net_.client(), "vc");
    fromUpstream_ = std::make_unique<testsupport::FrameSender>(net_.upstream(), "vu");
    skeleton_ = fast_path__open_and_load();
    ready_ = vr1_ > 0 && vr2_ > 0 && skeleton_ != nullptr && fromClient_->ok() &&
             fromUpstream_->ok() && listening_[0] >= 0 && listening_[1] >= 0 && session_[0] >= 0 &&
             session_[1] >= 0;
    if (ready_) {
      for (bool ipv6 : {false, true}) {
        addFlows(ipv6);
      }
    }
  }
  ~Bench() {
    if (skeleton_ != nullptr) {
      fast_path__destroy(skeleton_);
    }
    for (int fd : {listening_[0], listening_[1], session_[0], session_[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool ready() const { return ready_; }
  const std::uint8_t* deviceMac(bool fromClient) const { return fromClient ? vr1Mac_ : vr2Mac_; }

  // The plain datagram of the session in a direction, as it arrives.
  Frame arriving(bool ipv6, bool fromClient, Bytes payload) const {
    const Addresses& a = addresses(ipv6);
    Frame f;
    f.ipv6 = ipv6;
    f.payload = std::move(payload);
    std::memcpy(f.dmac, fromClient ? vr1Mac_ : vr2Mac_, 6);
    std::memcpy(f.smac, fromClient ? kClientMac : kUpstreamMac, 6);
    f.saddr = testsupport::addressBytes(ipv6, fromClient ? a.client : a.upstream);
    f.daddr = testsupport::addressBytes(ipv6, fromClient ? a.relay : a.relayUpstreamSide);
    f.sport = fromClient ? kClientPort : kUpstreamPort;
    f.dport = fromClient ? kRelayPort : kSessionPort;
    return f;
  }

  static bool outerTagged(const Bytes& frame) {
    if (frame.size() < 14) {
      return false;
    }
    const unsigned type = static_cast<unsigned>(frame[12]) << 8 | frame[13];
    return type == 0x8100 || type == 0x88a8;
  }

  Judgement judge(Case c) {
    if (c.own && c.frame.size() >= 6) {
      std::memcpy(c.frame.data(), deviceMac(c.fromClient), 6);
    }
    Judgement j;
    // The kernel moves a frame's outer VLAN tag into the packet's own before tc sees
    // it, and this kernel's test run cannot set that: a frame tagged in its bytes is
    // not one the program meets as it is here. (The differential test's tagged rows
    // send such frames for real.)
    if (outerTagged(c.frame)) {
      j.runnable = false;
      return j;
    }
    const Run run = runProgram(c);
    if (run.refused) {
      j.runnable = false;
      return j;
    }
    if (!run.ok) {
      j.disagreement = "the kernel's test run failed: " + run.error;
      return j;
    }
    j.verdict = run.verdict;
    std::vector<Bytes> delivered;
    std::string trouble;
    if (!deliver(c, delivered, trouble)) {
      j.disagreement = "the stack's run failed: " + trouble;
      return j;
    }
    j.delivered = static_cast<int>(delivered.size());
    switch (run.verdict) {
      case Verdict::carried:
        if (delivered.size() != 1) {
          j.kind = "carried, but the stack did not deliver it to the session's socket once";
          j.disagreement = j.kind + " (" + std::to_string(delivered.size()) + " times)";
        } else {
          j.disagreement = checkCarried(c, run.out, delivered.front(), j.kind);
        }
        break;
      case Verdict::up:
      case Verdict::dropped:
        if (!delivered.empty()) {
          j.disagreement = std::string(nameOf(run.verdict)) +
                           ", not holding its direction, but the stack delivered it to the "
                           "session's socket";
          j.kind = j.disagreement;
        }
        break;
      case Verdict::held:
        break;
    }
    return j;
  }

 private:
  struct Run {
    bool ok = false;
    bool refused = false;
    std::string error;
    Verdict verdict = Verdict::up;
    Bytes out;
  };

  static int socketOf(bool ipv6, const char* local, std::uint16_t port, const char* peer,
                      std::uint16_t peerPort) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    const int on = 1;
    if (ipv6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    socklen_t size = 0;
    const sockaddr_storage at = socketAddress(ipv6, local, port, size);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), size) == 0;
    if (ok && peer != nullptr) {
      const sockaddr_storage to = socketAddress(ipv6, peer, peerPort, size);
      ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0;
    }
    if (!ok) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void addFlows(bool ipv6) {
    const Addresses& a = addresses(ipv6);
    const std::uint32_t slot = kSessionPort + (ipv6 ? 1 : 0);
    const fp_flow fromClient{slot, FP_FROM_CLIENT, 0};
    const fp_flow fromUpstream{slot, FP_FROM_UPSTREAM, 0};
    const fp_flow_key clientKey = keyOf(ipv6, a.client, kClientPort, a.relay, kRelayPort);
    const fp_flow_key upstreamKey =
        keyOf(ipv6, a.upstream, kUpstreamPort, a.relayUpstreamSide, kSessionPort);
    const int flows = bpf_map__fd(skeleton_->maps.fp_flows);
    EXPECT_EQ(bpf_map_update_elem(flows, &clientKey, &fromClient, BPF_ANY), 0);
    EXPECT_EQ(bpf_map_update_elem(flows, &upstreamKey, &fromUpstream, BPF_ANY), 0);
    // The client by its address and port alone, as the relay gives it too.
    fp_client_key byClient{};
    std::memcpy(byClient.addr, clientKey.saddr, sizeof(byClient.addr));
    byClient.port = clientKey.sport;
    byClient.family = clientKey.family;
    const fp_client client{slot, clientKey.dport, 0};
    EXPECT_EQ(
        bpf_map_update_elem(bpf_map__fd(skeleton_->maps.fp_clients), &byClient, &client, BPF_ANY),
        0);
  }

  // Both directions of the family's session open, as an established session's are.
  void openSession(bool ipv6) const {
    const Addresses& a = addresses(ipv6);
    fp_session s{};
    s.dir[FP_FROM_CLIENT].out[0] = rewriteTo(ipv6, a.relayUpstreamSide, kSessionPort, a.upstream,
                                             kUpstreamPort, kToUpstreamTtl);
    s.dir[FP_FROM_UPSTREAM].out[0] =
        rewriteTo(ipv6, a.relay, kRelayPort, a.client, kClientPort, kToClientTtl);
    s.dir[FP_FROM_CLIENT].gate = FP_OPEN;
    s.dir[FP_FROM_UPSTREAM].gate = FP_OPEN;
    const std::uint32_t slot = kSessionPort + (ipv6 ? 1 : 0);
    EXPECT_EQ(bpf_map_update_elem(bpf_map__fd(skeleton_->maps.fp_sessions), &slot, &s, BPF_ANY), 0);
  }

  fp_direction direction(bool ipv6, bool fromClient) const {
    fp_session s{};
    const std::uint32_t slot = kSessionPort + (ipv6 ? 1 : 0);
    EXPECT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.fp_sessions), &slot, &s), 0);
    return s.dir[fromClient ? FP_FROM_CLIENT : FP_FROM_UPSTREAM];
  }

  Run runProgram(const Case& c) const {
    Run r;
    openSession(c.ipv6);
    Bytes out(c.frame.size() + 256);
    __sk_buff ctx{};
    ctx.ifindex = static_cast<std::uint32_t>(c.fromClient ? vr1_ : vr2_);
    ctx.ingress_ifindex = ctx.ifindex;
    bpf_test_run_opts run{};
    run.sz = sizeof run;
    run.data_in = c.frame.data();
    run.data_size_in = static_cast<std::uint32_t>(c.frame.size());
    run.data_out = out.data();
    run.data_size_out = static_cast<std::uint32_t>(out.size());
    run.ctx_in = &ctx;
    run.ctx_size_in = sizeof ctx;
    run.ctx_out = &ctx;
    run.ctx_size_out = sizeof ctx;
    run.repeat = 1;
    int rc = 0;
    {
      InNamespace inside(net_.relay());
      rc = bpf_prog_test_run_opts(bpf_program__fd(skeleton_->progs.fast_path), &run);
    }
    if (rc == -EINVAL) {
      r.refused = true;
      return r;
    }
    if (rc != 0) {
      r.error = std::strerror(-rc);
      return r;
    }
    r.ok = true;
    out.resize(run.data_size_out);
    r.out = out;
    const auto retval = static_cast<int>(run.retval);
    if (retval == TC_ACT_REDIRECT) {
      r.verdict = Verdict::carried;
    } else if (retval == TC_ACT_SHOT) {
      r.verdict = Verdict::dropped;
    } else if ((direction(c.ipv6, c.fromClient).gate & FP_OPEN) == 0) {
      r.verdict = Verdict::held;
    } else {
      r.verdict = Verdict::up;
    }
    return r;
  }

  // The frame put on the link toward the relay, then a plain datagram of the session
  // behind it: once that one is in the session's socket, the frame was decided (one
  // sender, one CPU, one queue). What the socket got from the session's peer before it.
  bool deliver(const Case& c, std::vector<Bytes>& delivered, std::string& trouble) {
    const testsupport::FrameSender& sender = c.fromClient ? *fromClient_ : *fromUpstream_;
    const std::string tag = "sentinel " + std::to_string(++sentinels_);
    const Bytes sentinel = arriving(c.ipv6, c.fromClient, Bytes(tag.begin(), tag.end())).bytes();
    const int fd = c.fromClient ? listening_[c.ipv6] : session_[c.ipv6];
    if (c.frame.size() >= 14 && !sender.send(c.frame)) {
      // Refused by the sender's own kernel (too long for the link): nothing arrives.
    }
    if (!sender.send(sentinel)) {
      trouble = std::string("sending the frame behind it: ") + std::strerror(errno);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const Addresses& a = addresses(c.ipv6);
    socklen_t size = 0;
    const sockaddr_storage peer = c.fromClient
                                      ? socketAddress(c.ipv6, a.client, kClientPort, size)
                                      : socketAddress(c.ipv6, a.upstream, kUpstreamPort, size);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      Bytes buf(70000);
      sockaddr_storage from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0) {
        continue;
      }
      buf.resize(static_cast<std::size_t>(n));
      if (buf == Bytes(tag.begin(), tag.end())) {
        return true;
      }
      // The session's peer's, and this frame's: its bytes are in the frame (a datagram
      // of a frame before, decided late, would have that frame's number in it).
      if (fromSize == size && std::memcmp(&from, &peer, size) == 0 &&
          std::search(c.frame.begin(), c.frame.end(), buf.begin(), buf.end()) != c.frame.end()) {
        delivered.push_back(buf);
      }
    }
    trouble = "the plain datagram behind the frame never reached the session's socket";
    return false;
  }

  // The frame the program sent, against what the relay's socket sends with payload.
  std::string checkCarried(const Case& c, const Bytes& out, const Bytes& payload,
                           std::string& kind) const {
    const Addresses& a = addresses(c.ipv6);
    Frame want = arriving(c.ipv6, !c.fromClient, payload);
    // The rewrite: what the relay's socket on the other side sends.
    std::memcpy(want.dmac, c.fromClient ? kUpstreamMac : kClientMac, 6);
    std::memcpy(want.smac, c.fromClient ? vr2Mac_ : vr1Mac_, 6);
    want.saddr = testsupport::addressBytes(c.ipv6, c.fromClient ? a.relayUpstreamSide : a.relay);
    want.daddr = testsupport::addressBytes(c.ipv6, c.fromClient ? a.upstream : a.client);
    want.sport = c.fromClient ? kSessionPort : kRelayPort;
    want.dport = c.fromClient ? kUpstreamPort : kClientPort;
    want.ttl = c.fromClient ? kToUpstreamTtl : kToClientTtl;
    const Bytes w = want.bytes();
    if (out.size() != w.size()) {
      kind = out.size() > w.size() ? "carried with bytes after the datagram (link padding)"
                                   : "carried shorter than the socket sends it";
      return kind + ": " + std::to_string(out.size()) + " bytes; the socket sends " +
             std::to_string(w.size());
    }
    const std::string wrong = checkHeaders(c, out, w, payload);
    kind = wrong;
    return wrong;
  }

  static std::string checkHeaders(const Case& c, const Bytes& out, const Bytes& w,
                                  const Bytes& payload) {
    const std::size_t ip = 14;
    const std::size_t udp = ip + (c.ipv6 ? 40 : 20);
    if (std::memcmp(out.data(), w.data(), 14) != 0) {
      return "carried with other link addresses or type";
    }
    if (!c.ipv6) {
      if (out[ip] != 0x45 || get16(out, ip + 2) != get16(w, ip + 2) || out[ip + 9] != 17 ||
          (get16(out, ip + 6) & 0x3fff) != 0) {
        return "carried with another IPv4 header (version, length, protocol or fragment)";
      }
      if (out[ip + 8] != w[ip + 8]) {
        return "carried with another TTL";
      }
      if (testsupport::internetChecksum(Bytes(out.begin() + ip, out.begin() + udp)) != 0) {
        return "carried with a wrong IPv4 header checksum";
      }
      if (std::memcmp(&out[ip + 12], &w[ip + 12], 8) != 0) {
        return "carried with other addresses";
      }
    } else {
      if (out[ip] >> 4 != 6 || get16(out, ip + 4) != get16(w, ip + 4) || out[ip + 6] != 17) {
        return "carried with another IPv6 header (version, length or next header)";
      }
      if (out[ip + 7] != w[ip + 7]) {
        return "carried with another hop limit";
      }
      if (std::memcmp(&out[ip + 8], &w[ip + 8], 32) != 0) {
        return "carried with other addresses";
      }
    }
    if (std::memcmp(&out[udp], &w[udp], 6) != 0) {
      return "carried with other ports or UDP length";
    }
    if (!std::equal(out.begin() + static_cast<std::ptrdiff_t>(udp + 8), out.end(),
                    payload.begin())) {
      return "carried with a payload other than the socket's";
    }
    const std::uint16_t check = get16(out, udp + 6);
    if (check == 0 ? c.ipv6 : check != get16(w, udp + 6)) {
      return "carried with a wrong UDP checksum";
    }
    return "";
  }

  testsupport::Topology net_;
  fast_path* skeleton_ = nullptr;
  std::uint8_t vr1Mac_[6]{};
  std::uint8_t vr2Mac_[6]{};
  int vr1_ = 0;
  int vr2_ = 0;
  int listening_[2] = {-1, -1};
  int session_[2] = {-1, -1};
  std::unique_ptr<testsupport::FrameSender> fromClient_, fromUpstream_;
  unsigned sentinels_ = 0;
  bool ready_ = false;
};

// Random frames near a session's datagrams.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  Case next(const Bench& bench, unsigned index) {
    Case c;
    c.ipv6 = coin();
    c.fromClient = coin();
    std::size_t size = pick({0, 1, 7, 8, 64, 333, 1001}, upTo(1300));
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) {
      payload[i] = static_cast<std::uint8_t>(i < 4 ? index >> (8 * i) : rng_());
    }
    Frame f = bench.arriving(c.ipv6, c.fromClient, payload);
    const unsigned changes = upTo(10) == 0 ? 0 : 1 + upTo(3);
    for (unsigned i = 0; i < changes; ++i) {
      change(f);
    }
    c.frame = f.bytes();
    const unsigned raw = upTo(4) == 0 ? 1 + upTo(3) : 0;
    for (unsigned i = 0; i < raw; ++i) {
      changeBytes(c.frame);
    }
    return c;
  }

 private:
  unsigned upTo(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
  bool coin() { return (rng_() & 1) != 0; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
  std::size_t pick(std::initializer_list<std::size_t> some, std::size_t otherwise) {
    const unsigned i = upTo(static_cast<unsigned>(some.size()) + 2);
    return i < some.size() ? some.begin()[i] : otherwise;
  }
  Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) {
      x = byte();
    }
    return b;
  }

  testsupport::Extension extension() {
    switch (upTo(8)) {
      case 0:
        return {0, {0, 0, 1, 4, 0, 0, 0, 0}};  // hop-by-hop, PadN
      case 1:
        return {60, {0, 0, 1, 4, 0, 0, 0, 0}};  // destination options, PadN
      case 2:
        return {43, {0, 0, 253, 0, 0, 0, 0, 0}};  // routing, no segments left
      case 3:
        return {44, {0, 0, 0, 1, byte(), byte(), byte(), byte()}};  // first fragment
      case 4:
        return {44, {0, 0, byte(), static_cast<std::uint8_t>(byte() & 0xf9), 0, 0, 0, 7}};
      case 5: {
        testsupport::Extension e{60, Bytes(16)};  // two words: PadN of 12
        e.bytes[1] = 1;
        e.bytes[2] = 1;
        e.bytes[3] = 12;
        return e;
      }
      case 6: {  // an option the host must act on: unknown type, "discard" bits 01
        return {upTo(2) == 0 ? std::uint8_t{0} : std::uint8_t{60},
                {0, 0, static_cast<std::uint8_t>(0x40 | (byte() & 0x1f)), 4, 0, 0, 0, 0}};
      }
      default: {
        Bytes b = randomBytes(8);
        b[1] = 0;
        return {byte(), b};
      }
    }
  }

  void change(Frame& f) {
    switch (upTo(17)) {
      case 0: {  // another host's link address, a broadcast, a multicast
        const std::uint8_t other[3][6] = {{0x02, 0, 0, 0, 0x99, 0x99},
                                          {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                          {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
        std::memcpy(f.dmac, other[upTo(3)], 6);
        break;
      }
      case 1:
        f.vlanTpid = coin() ? 0x8100 : 0x88a8;
        f.vlanTci = coin() ? 0 : static_cast<std::uint16_t>(upTo(4) << 13 | upTo(200));
        break;
      case 2:
        f.tos = byte();
        f.flowLabel = static_cast<std::uint32_t>(rng_() & 0xfffff);
        break;
      case 3:
        f.ttl = static_cast<std::uint8_t>(pick({0, 1, 255}, byte()));
        break;
      case 4:
        f.id = static_cast<std::uint16_t>(rng_());
        break;
      case 5: {
        const std::uint16_t offset = static_cast<std::uint16_t>(1 + upTo(0x1ffe));
        f.fragment = static_cast<std::uint16_t>(
            pick({0, 0x4000, 0x2000, 0x8000, 0x6000}, upTo(2) ? 0x2000u | offset : offset));
        if (f.ipv6) {
          f.extensions.push_back(
              {44,
               {0, 0, static_cast<std::uint8_t>(offset >> 5),
                static_cast<std::uint8_t>((offset << 3) | (coin() ? 1 : 0)), 0, 0, 0, 9}});
        }
        break;
      }
      case 6:
        if (!f.ipv6) {
          const unsigned kind = upTo(4);
          if (kind == 0) {
            f.ipOptions = {1, 1, 1, 1};
          } else if (kind == 1) {
            f.ipOptions = {0, 0, 0, 0};
          } else if (kind == 2) {
            f.ipOptions = {7, 7, 4, 0, 0, 0, 0, 0};  // record route, room for one
          } else {
            f.ipOptions = randomBytes(4 * (1 + upTo(10)));
          }
        } else {
          const unsigned n = 1 + upTo(6);
          for (unsigned i = 0; i < n; ++i) {
            f.extensions.push_back(extension());
          }
        }
        break;
      case 7:
        f.protocol = static_cast<std::uint8_t>(pick({6, 1, 58, 136, 17}, byte()));
        break;
      case 8:
        f.ipChecksumFlip = static_cast<std::uint16_t>(1 + upTo(0xfffe));
        break;
      case 9:
        f.udpChecksumFlip = static_cast<std::uint16_t>(1 + upTo(0xfffe));
        break;
      case 10:
        f.noUdpChecksum = true;
        break;
      case 11:
        f.udpLengthOff = static_cast<int>(upTo(21)) - 10;
        break;
      case 12:
        f.ipLengthOff = static_cast<int>(upTo(21)) - 10;
        break;
      case 13:
        f.saddr[upTo(static_cast<unsigned>(f.saddr.size()))] ^=
            static_cast<std::uint8_t>(1 + upTo(255));
        break;
      case 14:
        if (coin()) {
          f.daddr[upTo(static_cast<unsigned>(f.daddr.size()))] ^=
              static_cast<std::uint8_t>(1 + upTo(255));
        } else {
          f.daddr =
              testsupport::addressBytes(f.ipv6, f.ipv6 ? (coin() ? "ff02::1" : "fd77:2::1")
                                                       : (coin() ? "10.77.1.255" : "10.77.2.1"));
        }
        break;
      case 15:
        if (coin()) {
          f.sport = static_cast<std::uint16_t>(rng_());
        } else {
          f.dport = static_cast<std::uint16_t>(pick({0, 1000, 40000, 40001}, rng_() & 0xffff));
        }
        break;
      default:  // the source link address a multicast one, or anything
        f.smac[0] = coin() ? 0x01 : byte();
        break;
    }
  }

  void changeBytes(Bytes& frame) {
    switch (upTo(4)) {
      case 0: {  // a byte of the headers
        const std::size_t headers = std::min<std::size_t>(frame.size(), 14 + 4 + 100 + 8);
        frame[upTo(static_cast<unsigned>(headers))] ^= static_cast<std::uint8_t>(1 + upTo(255));
        break;
      }
      case 1:  // cut short, at least the link header left
        if (frame.size() > 14) {
          frame.resize(14 + upTo(static_cast<unsigned>(frame.size() - 14)));
        }
        break;
      case 2: {  // link padding after the datagram
        const Bytes pad = randomBytes(1 + upTo(40));
        frame.insert(frame.end(), pad.begin(), pad.end());
        break;
      }
      default:  // the other family's type
        if (frame.size() >= 14) {
          frame[12] = frame[12] == 0x86 ? 0x08 : 0x86;
          frame[13] = frame[12] == 0x86 ? 0xdd : 0x00;
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : otherwise;
}

// One CPU for the test's thread: the frame and the datagram behind it take one queue.
class OnOneCpu {
 public:
  OnOneCpu() {
    ::sched_getaffinity(0, sizeof was_, &was_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &was_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { ::sched_setaffinity(0, sizeof was_, &was_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t was_{};
};

TEST(FastPathParserFuzz, AgreesWithTheStack) {
  const std::uint64_t frames = fromEnvironment("FAST_PATH_FUZZ_FRAMES", 20000);
  const std::uint64_t seconds = fromEnvironment("FAST_PATH_FUZZ_SECONDS", 60);
  const std::uint64_t seed = fromEnvironment("FAST_PATH_FUZZ_SEED", 25);
  const char* keep = std::getenv("FAST_PATH_FUZZ_KEEP");
  OnOneCpu pinned;
  Bench bench;
  ASSERT_TRUE(bench.ready()) << "the test network, the program or the sockets: "
                             << std::strerror(errno);
  Mutator mutator(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::map<std::string, int> disagreed;  // by what was wrong, how often
  std::map<std::string, int> verdicts;
  std::uint64_t ran = 0;
  for (; ran < frames && std::chrono::steady_clock::now() < until; ++ran) {
    const Case c = mutator.next(bench, static_cast<unsigned>(ran));
    const Judgement j = bench.judge(c);
    if (!j.runnable) {
      ++verdicts["refused by the test run, or tagged"];
      continue;
    }
    ++verdicts[std::string(nameOf(j.verdict)) + (j.delivered > 0 ? ", delivered" : "")];
    if (j.disagreement.empty()) {
      continue;
    }
    if (j.disagreement.starts_with("the stack's run failed") ||
        j.disagreement.starts_with("the kernel's test run failed")) {
      FAIL() << "frame " << ran << ": " << j.disagreement << "\n"
             << caseText(c, bench.deviceMac(c.fromClient));
    }
    const int times = ++disagreed[j.kind];
    if (times <= 3) {
      ADD_FAILURE() << "frame " << ran << " (seed " << seed << "): " << j.disagreement << "\n"
                    << caseText(c, bench.deviceMac(c.fromClient));
    }
    if (keep != nullptr && times <= 20) {  // a few of each kind
      std::filesystem::create_directories(keep);
      std::ofstream(std::filesystem::path(keep) /
                    ("seed" + std::to_string(seed) + "-" + std::to_string(ran)))
          << caseText(c, bench.deviceMac(c.fromClient), j.disagreement);
    }
  }
  std::ostringstream summary;
  for (const auto& [what, n] : verdicts) {
    summary << "  " << what << ": " << n << "\n";
  }
  for (const auto& [what, n] : disagreed) {
    summary << "  disagreed, " << n << " times: " << what << "\n";
  }
  std::cout << ran << " frames of seed " << seed << ":\n" << summary.str();
  EXPECT_GT(ran, 0u);
  EXPECT_GT(verdicts["carried, delivered"], 0) << "no frame was carried: nothing was compared";
}

// The frames that once disagreed, kept, one row each.
std::vector<std::string> corpus() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FAST_PATH_PARSER_CORPUS, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FastPathParserCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FastPathParserCorpus, AgreesWithTheStack) {
  const auto c = readCase(std::filesystem::path(FAST_PATH_PARSER_CORPUS) / GetParam());
  ASSERT_TRUE(c.has_value()) << "unreadable case";
  OnOneCpu pinned;
  Bench bench;
  ASSERT_TRUE(bench.ready());
  const Judgement j = bench.judge(*c);
  ASSERT_TRUE(j.runnable) << "the kernel's test run refuses the frame";
  EXPECT_EQ(j.disagreement, "") << "verdict: " << nameOf(j.verdict) << ", delivered " << j.delivered
                                << "\n"
                                << caseText(*c, bench.deviceMac(c->fromClient));
}

INSTANTIATE_TEST_SUITE_P(Kept, FastPathParserCorpus, ::testing::ValuesIn(corpus()),
                         [](const auto& p) {
                           std::string n = p.param;
                           for (char& ch : n) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                               ch = '_';
                             }
                           }
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FastPathParserCorpus);

}  // namespace
