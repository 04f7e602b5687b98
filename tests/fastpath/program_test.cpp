// The fast path's tc program on its own, run by the kernel on one frame at a time
// (BPF_PROG_TEST_RUN) in the relay's namespace of the test network: each row is a
// frame as it arrives at one of the relay's devices, with one session in the maps, and
// says what the program must do with it: carry it (the frame out byte for byte as the
// relay's socket would have sent it, counted and stamped), send it up holding its
// direction back, or send it up untouched as no datagram of the session's.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/pkt_cls.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fast_path.skel.h"
#include "fastpath/fast_path_layout.h"
#include "support/frames.hpp"
#include "support/netns.hpp"

namespace {

using testsupport::Bytes;
using testsupport::InNamespace;

// The test run's flag that gives the packet CHECKSUM_COMPLETE, the sum a device would
// have given, and checks after the run that the program kept it right (Linux 6.17;
// older uapi headers lack the name).
constexpr std::uint32_t kChecksumComplete = 1u << 2;

constexpr std::uint16_t kRelayPort = 1000;
constexpr std::uint16_t kClientPort = 5555;
constexpr std::uint16_t kSessionPort = 40000;
constexpr std::uint16_t kUpstreamPort = 1000;
constexpr std::uint8_t kToUpstreamTtl = 33;
constexpr std::uint8_t kToClientTtl = 44;

// The neighbours the rewritten frames go to, entered in the relay's namespace.
constexpr std::uint8_t kClientMac[6] = {0x02, 0, 0, 0, 0x01, 0x02};
constexpr std::uint8_t kUpstreamMac[6] = {0x02, 0, 0, 0, 0x02, 0x02};

enum class Family { v4, v6 };
enum class From { client, upstream };

struct Addresses {
  const char* client;
  const char* relay;              // on vr1
  const char* relayUpstreamSide;  // on vr2
  const char* upstream;
};

const Addresses& addresses(Family f) {
  static const Addresses v4{"10.77.1.2", "10.77.1.1", "10.77.2.1", "10.77.2.2"};
  static const Addresses v6{"fd77:1::2", "fd77:1::1", "fd77:2::1", "fd77:2::2"};
  return f == Family::v4 ? v4 : v6;
}

Bytes addressBytes(Family f, const char* text) {
  return testsupport::addressBytes(f == Family::v6, text);
}

std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

using testsupport::Extension;
using testsupport::Frame;

const Extension kHopByHop{0, {0, 0, 1, 4, 0, 0, 0, 0}};           // PadN
const Extension kDestination{60, {0, 0, 1, 4, 0, 0, 0, 0}};       // PadN
const Extension kRouting{43, {0, 0, 253, 0, 0, 0, 0, 0}};         // no segments left
const Extension kFirstFragment{44, {0, 0, 0, 1, 0, 0, 0, 7}};     // offset 0, more
const Extension kLaterFragment{44, {0, 0, 0, 0xb8, 0, 0, 0, 7}};  // offset 23 (184 bytes)

Family familyOf(const Frame& frame) { return frame.ipv6 ? Family::v6 : Family::v4; }

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) & 0xff);
  }
  return p;
}

// What the program must do with a row's frame.
enum class Expect {
  carried,  // rewritten and redirected, counted, stamped
  held,     // up whole, its direction closed behind it and counted (a client's marked)
  up,       // up whole, the session as it was
};

struct Row {
  std::string name;
  Family family;
  From from;
  Expect expect;
  std::function<void(Frame&)> change = [](Frame&) {};
  bool checksumComplete = false;
  bool waiting = false;  // the direction waits (not open yet)
  std::uint32_t gsoSize = 0;
  std::uint16_t maxIpLen = 0;  // both directions' ceiling: the route's own MTU
  bool routesChanged = false;  // the routes changed since the relay gave the ceilings
  // Arrives on the other of the relay's devices than its direction's.
  bool otherDevice = false;
  // Run in the relay's namespace before the frame: the host changed under the session.
  std::string hostChange{};
  // What the sockets send, changed from the relay's own defaults (TOS 0, DF).
  std::function<void(fp_rewrite&)> socket = [](fp_rewrite&) {};
};

// gtest prints a row by its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A device's link address, as the namespace's own sysfs has it.
std::string linkAddress(const std::string& ns, const std::string& device) {
  return testsupport::shOutput("ip netns exec " + ns + " cat /sys/class/net/" + device +
                               "/address");
}

void parseMac(const std::string& text, std::uint8_t* mac) {
  unsigned v[6]{};
  ASSERT_EQ(
      std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6)
      << text;
  for (int i = 0; i < 6; ++i) {
    mac[i] = static_cast<std::uint8_t>(v[i]);
  }
}

fp_rewrite rewriteTo(Family f, const char* saddr, std::uint16_t sport, const char* daddr,
                     std::uint16_t dport, std::uint8_t ttl) {
  fp_rewrite rw{};
  const Bytes s = addressBytes(f, saddr);
  const Bytes d = addressBytes(f, daddr);
  std::memcpy(rw.saddr, s.data(), s.size());
  std::memcpy(rw.daddr, d.data(), d.size());
  rw.sport = htons(sport);
  rw.dport = htons(dport);
  rw.family = f == Family::v4 ? 4 : 6;
  rw.ttl = ttl;
  rw.df = 1;
  return rw;
}

// The flow labels of the two directions' rewrites (IPv6).
constexpr std::uint32_t kToUpstreamLabel = 0x5a5a5;
constexpr std::uint32_t kToClientLabel = 0x12345;

fp_flow_key keyOf(Family f, const char* saddr, std::uint16_t sport, const char* daddr,
                  std::uint16_t dport) {
  fp_flow_key key{};
  const Bytes s = addressBytes(f, saddr);
  const Bytes d = addressBytes(f, daddr);
  std::memcpy(key.saddr, s.data(), s.size());
  std::memcpy(key.daddr, d.data(), d.size());
  key.sport = htons(sport);
  key.dport = htons(dport);
  key.family = f == Family::v4 ? 4 : 6;
  return key;
}

struct Sums {
  std::uint64_t datagrams = 0, bytes = 0;
};

class Program : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    for (const char* neighbour : {"10.77.1.2 lladdr 02:00:00:00:01:02 dev vr1",
                                  "fd77:1::2 lladdr 02:00:00:00:01:02 dev vr1",
                                  "10.77.2.2 lladdr 02:00:00:00:02:02 dev vr2",
                                  "fd77:2::2 lladdr 02:00:00:00:02:02 dev vr2"}) {
      ASSERT_EQ(
          net_.exec(net_.relay(), std::string("ip neigh replace ") + neighbour + " nud permanent"),
          0);
    }
    parseMac(linkAddress(net_.relay(), "vr1"), vr1Mac_);
    parseMac(linkAddress(net_.relay(), "vr2"), vr2Mac_);
    {
      InNamespace inside(net_.relay());
      vr1_ = static_cast<int>(if_nametoindex("vr1"));
      vr2_ = static_cast<int>(if_nametoindex("vr2"));
    }
    ASSERT_GT(vr1_, 0);
    ASSERT_GT(vr2_, 0);
    skeleton_ = fast_path__open_and_load();
    ASSERT_NE(skeleton_, nullptr) << "loading the program: " << std::strerror(errno);
  }
  void TearDown() override {
    if (skeleton_ != nullptr) {
      fast_path__destroy(skeleton_);
    }
  }

  // The session: its two keys and both directions' rewrites; a direction open unless
  // it waits.
  void addSession(
      Family f, bool clientWaits, std::uint16_t maxIpLen = 0,
      const std::function<void(fp_rewrite&)>& socket = [](fp_rewrite&) {}) const {
    const Addresses& a = addresses(f);
    const fp_flow fromClient{kSessionPort, FP_FROM_CLIENT, 0};
    const fp_flow fromUpstream{kSessionPort, FP_FROM_UPSTREAM, 0};
    const fp_flow_key clientKey = keyOf(f, a.client, kClientPort, a.relay, kRelayPort);
    const fp_flow_key upstreamKey =
        keyOf(f, a.upstream, kUpstreamPort, a.relayUpstreamSide, kSessionPort);
    const int flows = bpf_map__fd(skeleton_->maps.fp_flows);
    ASSERT_EQ(bpf_map_update_elem(flows, &clientKey, &fromClient, BPF_ANY), 0);
    ASSERT_EQ(bpf_map_update_elem(flows, &upstreamKey, &fromUpstream, BPF_ANY), 0);
    fp_session s{};
    s.dir[FP_FROM_CLIENT].out[0] =
        rewriteTo(f, a.relayUpstreamSide, kSessionPort, a.upstream, kUpstreamPort, kToUpstreamTtl);
    s.dir[FP_FROM_UPSTREAM].out[0] =
        rewriteTo(f, a.relay, kRelayPort, a.client, kClientPort, kToClientTtl);
    s.dir[FP_FROM_CLIENT].out[0].max_ip_len = maxIpLen;
    s.dir[FP_FROM_UPSTREAM].out[0].max_ip_len = maxIpLen;
    s.dir[FP_FROM_CLIENT].out[0].flow_label = f == Family::v6 ? htonl(kToUpstreamLabel) : 0;
    s.dir[FP_FROM_UPSTREAM].out[0].flow_label = f == Family::v6 ? htonl(kToClientLabel) : 0;
    socket(s.dir[FP_FROM_CLIENT].out[0]);
    socket(s.dir[FP_FROM_UPSTREAM].out[0]);
    s.dir[FP_FROM_CLIENT].gate = clientWaits ? 0 : FP_OPEN;
    s.dir[FP_FROM_UPSTREAM].gate = FP_OPEN;
    const std::uint32_t slot = kSessionPort;
    ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(skeleton_->maps.fp_sessions), &slot, &s, BPF_ANY), 0);
  }

  fp_session session() const {
    fp_session s{};
    const std::uint32_t slot = kSessionPort;
    EXPECT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.fp_sessions), &slot, &s), 0);
    return s;
  }

  Sums totals(std::uint32_t d) const {
    const int cpus = libbpf_num_possible_cpus();
    std::vector<fp_totals> perCpu(static_cast<std::size_t>(cpus > 0 ? cpus : 1));
    Sums sums;
    EXPECT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.fp_totals), &d, perCpu.data()), 0);
    for (const fp_totals& t : perCpu) {
      sums.datagrams += t.datagrams;
      sums.bytes += t.bytes;
    }
    return sums;
  }

  // The frame of a plain datagram of the session in a direction, as it arrives.
  Frame arriving(Family f, From from) const {
    const Addresses& a = addresses(f);
    Frame frame;
    frame.ipv6 = f == Family::v6;
    frame.payload = pattern(333, 1);
    if (from == From::client) {
      std::memcpy(frame.dmac, vr1Mac_, 6);
      std::memcpy(frame.smac, kClientMac, 6);
      frame.saddr = addressBytes(f, a.client);
      frame.daddr = addressBytes(f, a.relay);
      frame.sport = kClientPort;
      frame.dport = kRelayPort;
    } else {
      std::memcpy(frame.dmac, vr2Mac_, 6);
      std::memcpy(frame.smac, kUpstreamMac, 6);
      frame.saddr = addressBytes(f, a.upstream);
      frame.daddr = addressBytes(f, a.relayUpstreamSide);
      frame.sport = kUpstreamPort;
      frame.dport = kSessionPort;
    }
    return frame;
  }

  // The same datagram as the relay's socket would have sent it: rw's header fields.
  Frame leaving(const Frame& in, From from, const fp_rewrite& rw) const {
    const Addresses& a = addresses(familyOf(in));
    Frame out = in;
    out.tos = rw.tos;
    out.fragment = rw.df != 0 ? 0x4000 : 0;
    out.flowLabel = ntohl(rw.flow_label);
    if (from == From::client) {
      std::memcpy(out.dmac, kUpstreamMac, 6);
      std::memcpy(out.smac, vr2Mac_, 6);
      out.saddr = addressBytes(familyOf(in), a.relayUpstreamSide);
      out.daddr = addressBytes(familyOf(in), a.upstream);
      out.sport = kSessionPort;
      out.dport = kUpstreamPort;
      out.ttl = kToUpstreamTtl;
    } else {
      std::memcpy(out.dmac, kClientMac, 6);
      std::memcpy(out.smac, vr1Mac_, 6);
      out.saddr = addressBytes(familyOf(in), a.relay);
      out.daddr = addressBytes(familyOf(in), a.client);
      out.sport = kRelayPort;
      out.dport = kClientPort;
      out.ttl = kToClientTtl;
    }
    return out;
  }

  void putSession(const fp_session& s) const {
    const std::uint32_t slot = kSessionPort;
    ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(skeleton_->maps.fp_sessions), &slot, &s, BPF_ANY), 0);
  }

  struct Outcome {
    int verdict = -1;
    std::uint32_t mark = 0;
  };
  // One frame through the program, as it arrives at the relay's device on its side.
  Outcome runFrame(const Bytes& in, From from) const {
    Bytes out(in.size() + 256);
    __sk_buff ctx{};
    ctx.ifindex = static_cast<std::uint32_t>(from == From::client ? vr1_ : vr2_);
    ctx.ingress_ifindex = ctx.ifindex;
    bpf_test_run_opts run{};
    run.sz = sizeof run;
    run.data_in = in.data();
    run.data_size_in = static_cast<std::uint32_t>(in.size());
    run.data_out = out.data();
    run.data_size_out = static_cast<std::uint32_t>(out.size());
    run.ctx_in = &ctx;
    run.ctx_size_in = sizeof ctx;
    run.ctx_out = &ctx;
    run.ctx_size_out = sizeof ctx;
    run.repeat = 1;
    InNamespace inside(net_.relay());
    const int rc = bpf_prog_test_run_opts(bpf_program__fd(skeleton_->progs.fast_path), &run);
    EXPECT_EQ(rc, 0) << "test run: " << std::strerror(-rc);
    return {static_cast<int>(run.retval), ctx.mark};
  }

  testsupport::Topology net_;
  fast_path* skeleton_ = nullptr;
  std::uint8_t vr1Mac_[6]{};
  std::uint8_t vr2Mac_[6]{};
  int vr1_ = 0;
  int vr2_ = 0;
};

TEST_P(Program, DecidesEachFrameAsTheHostWould) {
  const Row& row = GetParam();
  addSession(row.family, row.waiting, row.maxIpLen, row.socket);
  if (row.routesChanged) {
    skeleton_->bss->fp_route_generation = 1;
  }
  if (!row.hostChange.empty()) {
    ASSERT_EQ(net_.exec(net_.relay(), "sh -c '" + row.hostChange + "'"), 0) << row.hostChange;
  }
  const std::uint32_t d = row.from == From::client ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
  Frame frame = arriving(row.family, row.from);
  if (row.otherDevice) {
    std::memcpy(frame.dmac, row.from == From::client ? vr2Mac_ : vr1Mac_, 6);
  }
  row.change(frame);
  const Bytes in = frame.bytes();
  const fp_session before = session();

  Bytes out(in.size() + 256);
  __sk_buff ctx{};
  ctx.ifindex =
      static_cast<std::uint32_t>((row.from == From::client) != row.otherDevice ? vr1_ : vr2_);
  ctx.ingress_ifindex = ctx.ifindex;
  ctx.gso_size = row.gsoSize;
  if (row.gsoSize != 0) {
    ctx.gso_segs = 2;
  }
  bpf_test_run_opts run{};
  run.sz = sizeof run;
  run.data_in = in.data();
  run.data_size_in = static_cast<std::uint32_t>(in.size());
  run.data_out = out.data();
  run.data_size_out = static_cast<std::uint32_t>(out.size());
  run.ctx_in = &ctx;
  run.ctx_size_in = sizeof ctx;
  run.ctx_out = &ctx;
  run.ctx_size_out = sizeof ctx;
  run.repeat = 1;
  run.flags = row.checksumComplete ? kChecksumComplete : 0;
  int rc = 0;
  {
    // The route lookups are the relay namespace's.
    InNamespace inside(net_.relay());
    rc = bpf_prog_test_run_opts(bpf_program__fd(skeleton_->progs.fast_path), &run);
  }
  if (rc == -EINVAL && row.checksumComplete) {
    GTEST_SKIP() << "this kernel's test run cannot give a packet CHECKSUM_COMPLETE";
  }
  ASSERT_EQ(rc, 0) << "test run: " << std::strerror(-rc)
                   << (rc == -EBADMSG ? " (the packet's CHECKSUM_COMPLETE sum left wrong)" : "");
  out.resize(run.data_size_out);
  const fp_session after = session();
  const Sums sums = totals(d);
  const fp_direction& was = before.dir[d];
  const fp_direction& now = after.dir[d];

  switch (row.expect) {
    case Expect::carried: {
      EXPECT_EQ(static_cast<int>(run.retval), TC_ACT_REDIRECT);
      const Bytes want = leaving(frame, row.from, before.dir[d].out[0]).bytes();
      EXPECT_EQ(out, want) << "the frame as it leaves";
      if (frame.noUdpChecksum && out.size() == want.size()) {
        EXPECT_EQ(get16(out, 14 + 20 + 6), 0) << "no UDP checksum stays none";
      }
      EXPECT_EQ(sums.datagrams, 1u);
      EXPECT_EQ(sums.bytes, frame.payload.size());
      EXPECT_NE(now.last_ns, 0u) << "not stamped";
      EXPECT_EQ(now.gate, was.gate | FP_OPEN);
      break;
    }
    case Expect::held:
    case Expect::up: {
      EXPECT_EQ(static_cast<int>(run.retval), TC_ACT_UNSPEC);
      EXPECT_EQ(out, in) << "passed up changed";
      EXPECT_EQ(sums.datagrams, 0u) << "counted as carried";
      EXPECT_EQ(now.last_ns, 0u) << "stamped";
      const bool counted = row.expect == Expect::held;
      EXPECT_EQ(now.gate, counted ? (was.gate & ~FP_OPEN) + FP_COUNT_ONE : was.gate)
          << std::hex << "gate " << now.gate << ", was " << was.gate;
      const std::uint32_t mark = counted && d == FP_FROM_CLIENT ? FP_MARK_TAG | 1u : 0u;
      EXPECT_EQ(ctx.mark, mark) << std::hex << "mark " << ctx.mark;
      break;
    }
  }
  // The other direction is left alone.
  EXPECT_EQ(after.dir[d ^ 1].gate, before.dir[d ^ 1].gate);
  EXPECT_EQ(totals(d ^ 1).datagrams, 0u);
}

std::vector<Row> rows() {
  using F = Frame&;
  const std::uint8_t other[6] = {0x02, 0, 0, 0, 0x99, 0x99};
  std::vector<Row> r;
  for (Family f : {Family::v4, Family::v6}) {
    const std::string v = f == Family::v4 ? "v4" : "v6";
    auto name = [v](const std::string& what) { return what + "_" + v; };
    r.push_back({name("plain_from_client"), f, From::client, Expect::carried});
    r.push_back({name("plain_from_upstream"), f, From::upstream, Expect::carried});
    r.push_back(
        {name("empty_payload"), f, From::client, Expect::carried, [](F x) { x.payload.clear(); }});
    r.push_back({name("odd_payload_of_pieces"), f, From::upstream, Expect::carried,
                 [](F x) { x.payload = pattern(1401, 2); }});
    r.push_back({name("too_large_for_the_route"), f, From::client, Expect::held,
                 [](F x) { x.payload = pattern(2000, 3); }});
    r.push_back({name("wrong_udp_checksum_from_client"), f, From::client, Expect::up,
                 [](F x) { x.udpChecksumFlip = 0x0101; }});
    r.push_back({name("wrong_udp_checksum_from_upstream"), f, From::upstream, Expect::up,
                 [](F x) { x.udpChecksumFlip = 0x8000; }});
    r.push_back({name("wrong_udp_checksum_while_waiting"), f, From::client, Expect::up,
                 [](F x) { x.udpChecksumFlip = 0x0001; }, false, true});
    r.push_back({name("waiting_direction"), f, From::client, Expect::held, [](F) {}, false, true});
    r.push_back(
        {name("checksum_complete_from_client"), f, From::client, Expect::carried, [](F) {}, true});
    r.push_back({name("checksum_complete_from_upstream"), f, From::upstream, Expect::carried,
                 [](F x) { x.payload = pattern(1001, 4); }, true});
    r.push_back({name("checksum_complete_wrong_udp_checksum"), f, From::client, Expect::up,
                 [](F x) { x.udpChecksumFlip = 0x0101; }, true});
    r.push_back({name("no_session_port"), f, From::client, Expect::up,
                 [](F x) { x.sport = kClientPort + 1; }});
    r.push_back({name("for_another_host"), f, From::client, Expect::up,
                 [other](F x) { std::memcpy(x.dmac, other, 6); }});
    r.push_back({name("reply_for_another_host"), f, From::upstream, Expect::up,
                 [other](F x) { std::memcpy(x.dmac, other, 6); }});
    r.push_back({name("link_broadcast"), f, From::client, Expect::held,
                 [](F x) { std::memset(x.dmac, 0xff, 6); }});
    r.push_back({name("udp_length_disagrees"), f, From::client, Expect::held,
                 [](F x) { x.udpLengthOff = -2; }});
    r.push_back({name("aggregate"), f, From::client, Expect::held, [](F) {}, false, false, 1000});
    r.push_back({name("not_udp"), f, From::client, Expect::up, [](F x) { x.protocol = 6; }});
    // A route's own MTU (1280), which the route lookup does not check: the IP datagram
    // of 1428 or 1448 bytes longer, of 1280 bytes not.
    const std::size_t header = f == Family::v4 ? 28 : 48;
    auto sized = [header](std::size_t ipLen) {
      return [=](F x) { x.payload = pattern(ipLen - header, 5); };
    };
    r.push_back({name("longer_than_the_routes_mtu"), f, From::client, Expect::held,
                 sized(1400 + header), false, false, 0, 1280});
    r.push_back({name("reply_longer_than_the_routes_mtu"), f, From::upstream, Expect::held,
                 sized(1400 + header), false, false, 0, 1280});
    r.push_back({name("as_long_as_the_routes_mtu"), f, From::client, Expect::carried, sized(1280),
                 false, false, 0, 1280});
    r.push_back({name("reply_as_long_as_the_routes_mtu"), f, From::upstream, Expect::carried,
                 sized(1280), false, false, 0, 1280});
    r.push_back({name("routes_changed_since_the_ceiling"), f, From::client, Expect::held, [](F) {},
                 false, false, 0, 0, true});
    r.push_back({name("reply_routes_changed_since_the_ceiling"), f, From::upstream, Expect::held,
                 [](F) {}, false, false, 0, 0, true});

    // Where the source is routed: a session's addresses and ports arriving on the other
    // link (forged, or a route changed) go up for the stack's reverse-path filter.
    auto onOtherLink = [&](const std::string& what, From from) {
      Row row{name(what), f, from, Expect::held};
      row.otherDevice = true;
      return row;
    };
    r.push_back(onOtherLink("client_source_on_upstream_link", From::client));
    r.push_back(onOtherLink("upstream_source_on_client_link", From::upstream));

    // An address the host no longer has (another stays on the link, and its prefix
    // route): datagrams to it are not the host's; from it, the socket's send fails.
    const bool v4 = f == Family::v4;
    auto without = [v4](const char* dev, const char* gone, const char* stays) {
      const std::string prefix = v4 ? "/24" : "/64";
      return (v4 ? std::string("sysctl -qw net.ipv4.conf.") + dev + ".promote_secondaries=1 && "
                 : std::string()) +
             "ip addr add " + stays + prefix + " dev " + dev + (v4 ? "" : " nodad") +
             " && ip addr del " + gone + prefix + " dev " + dev;
    };
    const std::string relayGone =
        without("vr1", addresses(f).relay, v4 ? "10.77.1.9" : "fd77:1::9");
    const std::string sessionGone =
        without("vr2", addresses(f).relayUpstreamSide, v4 ? "10.77.2.9" : "fd77:2::9");
    auto changed = [&](const std::string& what, From from, Expect e, const std::string& change) {
      Row row{name(what), f, from, e};
      row.hostChange = change;
      return row;
    };
    r.push_back(changed("to_a_deleted_relay_address", From::client, Expect::up, relayGone));
    r.push_back(
        changed("reply_from_a_deleted_relay_address", From::upstream, Expect::held, relayGone));
    r.push_back(changed("reply_to_a_renumbered_session", From::upstream, Expect::up, sessionGone));
    r.push_back(changed("from_a_renumbered_session", From::client, Expect::held, sessionGone));

    // The header fields leave as the relay's socket sends them, not as the client sent
    // them: TOS / traffic class (DSCP and ECN), the flow label; the sums kept right.
    auto marked = [](F x) {
      x.tos = 0xb9;
      x.flowLabel = 0xabcde;
    };
    r.push_back({name("client_dscp_and_ecn"), f, From::client, Expect::carried, marked});
    r.push_back({name("ecn_ce_from_upstream"), f, From::upstream, Expect::carried,
                 [](F x) { x.tos = 0x03; }});
    r.push_back({name("client_dscp_and_ecn_checksum_complete"), f, From::client, Expect::carried,
                 marked, true});
    r.push_back({name("upstream_dscp_checksum_complete"), f, From::upstream, Expect::carried,
                 marked, true});
    Row socketTos{
        name("socket_tos_checksum_complete"), f, From::client, Expect::carried, marked, true};
    socketTos.socket = [](fp_rewrite& rw) { rw.tos = 0x28; };
    r.push_back(socketTos);
    // The route is the one of the socket's TOS (a rule that routes TOS 0x10 to the
    // upstream's network nowhere).
    const std::string tosRule = std::string(v4 ? "ip -4" : "ip -6") +
                                " rule add tos 0x10 prio 10 table 77 && " +
                                (v4 ? "ip -4" : "ip -6") + " route add unreachable " +
                                (v4 ? "10.77.2.0/24" : "fd77:2::/64") + " table 77";
    Row clientTosRouted{name("route_not_of_the_clients_tos"), f, From::client, Expect::carried,
                        [](F x) { x.tos = 0x10; }};
    clientTosRouted.hostChange = tosRule;
    r.push_back(clientTosRouted);
    Row socketTosRouted{name("route_of_the_sockets_tos"), f, From::client, Expect::held};
    socketTosRouted.hostChange = tosRule;
    socketTosRouted.socket = [](fp_rewrite& rw) { rw.tos = 0x10; };
    r.push_back(socketTosRouted);
    Row socketTosUnmarked{name("socket_tos_reply"), f, From::upstream, Expect::carried};
    socketTosUnmarked.socket = [](fp_rewrite& rw) { rw.tos = 0xb8; };
    r.push_back(socketTosUnmarked);
  }
  // DF as the socket sets it (IP_MTU_DISCOVER), not as the client did.
  r.push_back({"client_without_df_v4", Family::v4, From::client, Expect::carried,
               [](F x) { x.fragment = 0; }});
  Row noDf{"socket_without_df_v4", Family::v4, From::client, Expect::carried, [](F) {}, true};
  noDf.socket = [](fp_rewrite& rw) { rw.df = 0; };
  r.push_back(noDf);
  r.push_back({"reserved_flag_from_upstream_v4", Family::v4, From::upstream, Expect::carried,
               [](F x) { x.fragment = 0xc000; }});
  // IPv4's own.
  r.push_back({"no_udp_checksum_v4", Family::v4, From::client, Expect::carried,
               [](F x) { x.noUdpChecksum = true; }});
  r.push_back({"no_udp_checksum_reply_v4", Family::v4, From::upstream, Expect::carried,
               [](F x) { x.noUdpChecksum = true; }});
  r.push_back({"wrong_header_checksum_v4", Family::v4, From::client, Expect::up,
               [](F x) { x.ipChecksumFlip = 0x0100; }});
  r.push_back({"wrong_header_checksum_reply_v4", Family::v4, From::upstream, Expect::up,
               [](F x) { x.ipChecksumFlip = 0x0001; }});
  r.push_back({"ip_options_v4", Family::v4, From::client, Expect::held, [](F x) {
                 x.ipOptions = {1, 1, 1, 0};
               }});
  r.push_back({"first_fragment_v4", Family::v4, From::client, Expect::held,
               [](F x) { x.fragment = 0x2000; }});
  r.push_back({"later_fragment_v4", Family::v4, From::client, Expect::up,
               [](F x) { x.fragment = 0x2017; }});
  // IPv6's own.
  r.push_back({"no_udp_checksum_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.noUdpChecksum = true; }});
  r.push_back({"hop_by_hop_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.extensions = {kHopByHop}; }});
  r.push_back({"destination_options_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.extensions = {kDestination}; }});
  r.push_back({"destination_options_reply_v6", Family::v6, From::upstream, Expect::held,
               [](F x) { x.extensions = {kDestination}; }});
  r.push_back({"routing_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.extensions = {kRouting}; }});
  r.push_back({"chain_of_four_v6", Family::v6, From::client, Expect::held, [](F x) {
                 x.extensions = {kHopByHop, kDestination, kRouting, kDestination};
               }});
  r.push_back({"chain_to_first_fragment_v6", Family::v6, From::client, Expect::held, [](F x) {
                 x.extensions = {kHopByHop, kFirstFragment};
               }});
  r.push_back({"chain_of_five_v6", Family::v6, From::client, Expect::held, [](F x) {
                 x.extensions = {kHopByHop, kDestination, kRouting, kDestination, kDestination};
               }});
  r.push_back({"chain_of_sixty_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.extensions.assign(60, kDestination); }});
  r.push_back({"first_fragment_v6", Family::v6, From::client, Expect::held,
               [](F x) { x.extensions = {kFirstFragment}; }});
  r.push_back({"first_fragment_reply_v6", Family::v6, From::upstream, Expect::held,
               [](F x) { x.extensions = {kFirstFragment}; }});
  r.push_back({"later_fragment_v6", Family::v6, From::client, Expect::up,
               [](F x) { x.extensions = {kLaterFragment}; }});
  r.push_back({"destination_options_then_tcp_v6", Family::v6, From::client, Expect::up, [](F x) {
                 x.extensions = {kDestination};
                 x.protocol = 6;
               }});
  return r;
}

// A waiting direction's gate after any number of datagrams went up, far more than a test
// can send: the count goes on within its bits across the wrap, never opens the
// direction by itself, and the relay's word to open after the count in a datagram's
// mark opens it at the next datagram, whatever the count; a word of an epoch before
// opens nothing.
TEST_F(Program, GateCountsAcrossTheWrapAndOpensOnlyWhenTold) {
  // The gate after n datagrams went up, waiting; the word to open after a mark's count.
  const auto passedUp = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(n * FP_COUNT_ONE);
  };
  const auto openAfter = [](std::uint32_t count) {
    return (count & FP_COUNT_MASK) << FP_COUNT_SHIFT | FP_ARMED;
  };
  for (const From from : {From::client, From::upstream}) {
    const std::uint32_t d = from == From::client ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
    for (const std::uint64_t start :
         {std::uint64_t{0}, (std::uint64_t{1} << 24) - 2, (std::uint64_t{1} << 30) - 2,
          (std::uint64_t{1} << 31) - 2, (std::uint64_t{1} << 32) - 2}) {
      SCOPED_TRACE(std::string(from == From::client ? "from the client" : "from the upstream") +
                   ", " + std::to_string(start) + " went up before");
      addSession(Family::v4, false);
      fp_session s = session();
      s.dir[d].gate = passedUp(start);
      putSession(s);
      const Bytes frame = arriving(Family::v4, from).bytes();
      // Not told: each goes up, counted, a client's marked with its count.
      std::uint32_t lastCount = 0;
      for (std::uint64_t k = 1; k <= 4; ++k) {
        const Outcome o = runFrame(frame, from);
        EXPECT_EQ(o.verdict, TC_ACT_UNSPEC) << "datagram " << k << " not held back";
        const std::uint32_t count = static_cast<std::uint32_t>(start + k) & FP_COUNT_MASK;
        EXPECT_EQ(o.mark, d == FP_FROM_CLIENT ? FP_MARK_TAG | count : 0u)
            << std::hex << "datagram " << k << "'s mark " << o.mark;
        lastCount = count;
      }
      const fp_session waiting = session();
      EXPECT_EQ(waiting.dir[d].gate & FP_OPEN, 0u) << std::hex << "gate " << waiting.dir[d].gate;
      // Told to open after the last one: the next is carried, and the direction open.
      s = waiting;
      s.dir[d].open_when = openAfter(lastCount);
      putSession(s);
      EXPECT_EQ(runFrame(frame, from).verdict, TC_ACT_REDIRECT) << "not opened when told";
      EXPECT_NE(session().dir[d].gate & FP_OPEN, 0u);
    }
    // Started afresh in a new epoch, none counted, with a word to open at that count left
    // from the epoch before: it opens nothing.
    SCOPED_TRACE(from == From::client ? "from the client, afresh" : "from the upstream, afresh");
    addSession(Family::v4, false);
    fp_session s = session();
    s.dir[d].gate = 1u << FP_EPOCH_SHIFT;
    s.dir[d].open_when = openAfter(0);
    putSession(s);
    const Outcome o = runFrame(arriving(Family::v4, from).bytes(), from);
    EXPECT_EQ(o.verdict, TC_ACT_UNSPEC) << "opened by the epoch before's word";
    EXPECT_EQ(o.mark, d == FP_FROM_CLIENT ? FP_MARK_TAG | 1u << 16 | 1u : 0u)
        << std::hex << "mark " << o.mark;
  }
}

// A datagram whose flow entry was found for a slot that the relay has since given to
// another session (the generation moved on): up whole, not stamped, its direction held
// behind it (counted; a client's marked).
TEST_F(Program, ASlotRewrittenSinceItsEntryCarriesNothing) {
  for (const From from : {From::client, From::upstream}) {
    SCOPED_TRACE(from == From::client ? "from the client" : "from the upstream");
    const std::uint32_t d = from == From::client ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
    addSession(Family::v4, false);
    fp_session s = session();
    s.generation = 1;  // the entries say 0
    putSession(s);
    const Outcome o = runFrame(arriving(Family::v4, from).bytes(), from);
    EXPECT_EQ(o.verdict, TC_ACT_UNSPEC);
    EXPECT_EQ(o.mark, d == FP_FROM_CLIENT ? FP_MARK_TAG | 1u : 0u);
    const fp_session after = session();
    EXPECT_EQ(after.dir[d].gate, FP_COUNT_ONE) << std::hex << after.dir[d].gate;
    EXPECT_EQ(after.dir[d].last_ns, 0u);
    EXPECT_EQ(totals(d).datagrams, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(FastPath, Program, ::testing::ValuesIn(rows()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
