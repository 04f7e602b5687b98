#include "fastpath/fast_path.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "fast_path.skel.h"
#include "fastpath/fast_path_layout.h"
#include "platform/error.hpp"

namespace fastpath {

namespace {

// tcx, the kernel's own multi-program tc hook (Linux 6.6), by number: older uapi headers
// lack the name. A tcx link lives as long as its descriptor: the program leaves every
// interface when the relay's process ends, however it ends (the relay has no shutdown
// of its own), so no program outlives the sessions it was given.
constexpr unsigned kTcxIngress = 46;  // BPF_TCX_INGRESS

int dropLibbpfOutput(libbpf_print_level, const char*, va_list) { return 0; }

// Whether a sysctl of the calling thread's namespace reads 1.
bool sysctlOn(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char c = '0';
  const bool on = ::read(fd, &c, 1) == 1 && c == '1';
  ::close(fd);
  return on;
}

// An address as the packet carries it: 4 or 16 bytes, family 4 or 6 (0: neither).
struct PacketAddress {
  std::uint8_t bytes[16]{};
  std::uint8_t family = 0;
};

PacketAddress packetAddress(const in6_addr& a) {
  PacketAddress p;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::memcpy(p.bytes, a.s6_addr + 12, 4);
    p.family = 4;
  } else {
    std::memcpy(p.bytes, a.s6_addr, 16);
    p.family = 6;
  }
  return p;
}

PacketAddress packetAddress(const platform::SocketAddress& s) {
  if (s.family() != AF_INET && s.family() != AF_INET6) {
    return {};
  }
  return packetAddress(s.ip6());
}

// Addresses the kernel's rewrite cannot stand for: unspecified, link-local (which need
// a scope), multicast.
bool carriable(const PacketAddress& p) {
  if (p.family == 4) {
    const std::uint8_t* b = p.bytes;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool linkLocal = b[0] == 169 && b[1] == 254;
    const bool multicast = b[0] >= 224;
    return !unspecified && !linkLocal && !multicast;
  }
  if (p.family == 6) {
    in6_addr a;
    std::memcpy(a.s6_addr, p.bytes, 16);
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_MULTICAST(&a);
  }
  return false;
}

fp_flow_key flowKey(const PacketAddress& saddr, std::uint16_t sport, const PacketAddress& daddr,
                    std::uint16_t dport) {
  fp_flow_key key{};
  std::memcpy(key.saddr, saddr.bytes, sizeof(key.saddr));
  std::memcpy(key.daddr, daddr.bytes, sizeof(key.daddr));
  key.sport = htons(sport);
  key.dport = htons(dport);
  key.family = saddr.family;
  return key;
}

// The IPv6 flow label of a direction's datagrams. The host's sockets give theirs a
// label from a random hash of the socket (sk_txhash), which no program can know: a
// direction's datagrams get a label of their own, as stable as a socket's, from the
// rewritten flow's addresses and ports and a key drawn when the fast path starts (so
// that the labels cannot be foreseen from outside, as the kernel's cannot). It lies in
// the range that the kernel's own labels take with net.ipv6.flowlabel_state_ranges
// (the high bit set), valid with and without it. 0 (none) where the host's sockets
// send none (net.ipv6.auto_flowlabels, IPV6_AUTOFLOWLABEL).
std::uint32_t flowLabel(const fp_rewrite& rw, std::uint64_t key) {
  std::uint64_t h = key;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  };
  std::uint64_t words[4];
  std::memcpy(words, rw.saddr, 16);
  std::memcpy(words + 2, rw.daddr, 16);
  for (std::uint64_t w : words) {
    mix(w);
  }
  mix(static_cast<std::uint64_t>(rw.sport) << 16 | rw.dport);
  return htonl(static_cast<std::uint32_t>(h & 0x7ffff) | 0x80000);
}

fp_rewrite rewrite(const PacketAddress& saddr, std::uint16_t sport, const PacketAddress& daddr,
                   std::uint16_t dport, std::uint8_t ttl, const Flow& flow,
                   std::uint64_t labelKey) {
  fp_rewrite out{};
  std::memcpy(out.saddr, saddr.bytes, sizeof(out.saddr));
  std::memcpy(out.daddr, daddr.bytes, sizeof(out.daddr));
  out.sport = htons(sport);
  out.dport = htons(dport);
  out.family = saddr.family;
  out.ttl = ttl;
  out.tos = flow.tos;
  out.df = saddr.family == 4 && flow.dontFragment ? 1 : 0;
  out.flow_label = saddr.family == 6 && flow.flowLabels ? flowLabel(out, labelKey) : 0;
  return out;
}

fp_flow_key fromClientKey(const Flow& flow, const in6_addr& relayAddress) {
  return flowKey(packetAddress(flow.client), flow.client.port(), packetAddress(relayAddress),
                 flow.relayPort);
}

fp_flow_key fromUpstreamKey(const Flow& flow) {
  return flowKey(packetAddress(flow.upstream), flow.upstream.port(),
                 packetAddress(flow.sessionLocal), flow.sessionLocal.port());
}

// The slots' words are shared with the program: every access atomic.
template <typename Word>
std::atomic_ref<Word> atomic(Word& word) {
  return std::atomic_ref<Word>(word);
}

// Makes next the direction's rewrite: written into the copy not in force, then put in
// force.
void replaceRewrite(fp_direction& dir, const fp_rewrite& next) {
  const std::uint32_t current = atomic(dir.current).load(std::memory_order_relaxed) & 1;
  dir.out[current ^ 1] = next;
  atomic(dir.current).store(current ^ 1, std::memory_order_release);
}

}  // namespace

struct FastPath::Loaded {
  fast_path* skeleton = nullptr;
  void* sessions = MAP_FAILED;
  std::size_t sessionsLength = 0;
  int flowsFd = -1;
  int totalsFd = -1;
  std::uint64_t labelKey = 0;  // see flowLabel
  std::vector<int> links;      // one tcx link per interface attached to

  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  ~Loaded() {
    for (int link : links) {
      ::close(link);  // detaches
    }
    if (sessions != MAP_FAILED) {
      ::munmap(sessions, sessionsLength);
    }
    if (skeleton != nullptr) {
      fast_path__destroy(skeleton);
    }
  }

  // Attaches to every interface up but loopback; the last error met (negative errno).
  int attachAll() {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
      return -errno;
    }
    int error = -ENODEV;
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (struct if_nameindex* n = names; probe >= 0 && n->if_index != 0; ++n) {
      ifreq request{};
      std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
      if (::ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
        continue;
      }
      const auto flags = static_cast<unsigned>(request.ifr_flags);
      if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) {
        continue;
      }
      // The program reads an Ethernet header first. A device without one (a tunnel:
      // WireGuard, tun, GRE, IPIP) hands it the IP header at once; its datagrams go up
      // the socket path. (Sending out through one is fine: a redirect to a device
      // without a link header drops the Ethernet header.)
      if (::ioctl(probe, SIOCGIFHWADDR, &request) != 0 ||
          request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        continue;
      }
      const int link =
          bpf_link_create(bpf_program__fd(skeleton->progs.fast_path), static_cast<int>(n->if_index),
                          static_cast<bpf_attach_type>(kTcxIngress), nullptr);
      if (link < 0) {
        error = link;
      } else {
        links.push_back(link);
      }
    }
    if (probe >= 0) {
      ::close(probe);
    }
    ::if_freenameindex(names);
    return error;
  }
};

std::unique_ptr<FastPath> FastPath::start(std::string* whyNot) {
  const auto refused = [whyNot](const char* what, int error) {
    if (whyNot != nullptr) {
      *whyNot = platform::systemError(what, error < 0 ? -error : error).text();
    }
    return nullptr;
  };
  // The program looks routes up as from loopback, which the kernel does only where
  // loopback forwards (it routes nothing else).
  if (!sysctlOn("/proc/sys/net/ipv4/conf/lo/forwarding") &&
      !sysctlOn("/proc/sys/net/ipv6/conf/lo/forwarding")) {
    return refused("route lookups need net.ipv4.conf.lo.forwarding=1 (or IPv6's)", ENOTSUP);
  }
  // The relay says nothing where BPF is refused: libbpf's own messages are dropped.
  libbpf_set_print(dropLibbpfOutput);
  auto loaded = std::make_unique<Loaded>();
  loaded->skeleton = fast_path__open_and_load();
  if (loaded->skeleton == nullptr) {
    return refused("loading the BPF program", errno);
  }
  if (::getrandom(&loaded->labelKey, sizeof loaded->labelKey, 0) !=
      static_cast<ssize_t>(sizeof loaded->labelKey)) {
    loaded->labelKey =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  loaded->flowsFd = bpf_map__fd(loaded->skeleton->maps.fp_flows);
  loaded->totalsFd = bpf_map__fd(loaded->skeleton->maps.fp_totals);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t bytes = sizeof(fp_session) * FP_SLOTS;
  loaded->sessionsLength = (bytes + pageSize - 1) / pageSize * pageSize;
  loaded->sessions = ::mmap(nullptr, loaded->sessionsLength, PROT_READ | PROT_WRITE, MAP_SHARED,
                            bpf_map__fd(loaded->skeleton->maps.fp_sessions), 0);
  if (loaded->sessions == MAP_FAILED) {
    return refused("mapping the sessions' map", errno);
  }
  const int attachError = loaded->attachAll();
  if (loaded->links.empty()) {
    return refused("attaching to the interfaces' tc ingress", attachError);
  }
  return std::unique_ptr<FastPath>(new FastPath(std::move(loaded)));
}

FastPath::FastPath(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

FastPath::~FastPath() = default;

fp_session& FastPath::slot(std::uint16_t port) const {
  return static_cast<fp_session*>(loaded_->sessions)[port];
}

bool FastPath::add(const Flow& flow, bool repliesMayWait) {
  const PacketAddress client = packetAddress(flow.client);
  const PacketAddress relay = packetAddress(flow.relayAddress);
  const PacketAddress local = packetAddress(flow.sessionLocal);
  const PacketAddress upstream = packetAddress(flow.upstream);
  const std::uint8_t family = client.family;
  if (family == 0 || relay.family != family || local.family != family ||
      upstream.family != family) {
    return false;
  }
  if (!carriable(client) || !carriable(relay) || !carriable(local) || !carriable(upstream) ||
      flow.client.scope() != 0 || flow.sessionLocal.scope() != 0 || flow.upstream.scope() != 0) {
    return false;
  }

  const std::uint16_t port = flow.sessionLocal.port();
  fp_session& s = slot(port);
  std::memset(&s, 0, sizeof(s));
  fp_direction& toUpstream = s.dir[FP_FROM_CLIENT];
  fp_direction& toClient = s.dir[FP_FROM_UPSTREAM];
  toUpstream.out[0] = rewrite(local, port, upstream, flow.upstream.port(), flow.toUpstreamTtl, flow,
                              loaded_->labelKey);
  toClient.out[0] = rewrite(relay, flow.relayPort, client, flow.client.port(), flow.toClientTtl,
                            flow, loaded_->labelKey);
  atomic(toClient.gate).store(repliesMayWait ? 0 : FP_OPEN, std::memory_order_release);

  const fp_flow fromClient{port, FP_FROM_CLIENT};
  const fp_flow fromUpstream{port, FP_FROM_UPSTREAM};
  const fp_flow_key clientKey = fromClientKey(flow, flow.relayAddress);
  const fp_flow_key upstreamKey = fromUpstreamKey(flow);
  // Both keys in one system call: a new session pays for one.
  const fp_flow_key keys[2] = {clientKey, upstreamKey};
  const fp_flow values[2] = {fromClient, fromUpstream};
  std::uint32_t count = 2;
  if (bpf_map_update_batch(loaded_->flowsFd, keys, values, &count, nullptr) != 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      bpf_map_delete_elem(loaded_->flowsFd, &keys[i]);  // the ones it did make
    }
    return false;
  }
  return true;
}

void FastPath::remove(const Flow& flow) {
  const fp_flow_key keys[2] = {fromClientKey(flow, flow.relayAddress), fromUpstreamKey(flow)};
  for (const fp_flow_key& key : keys) {
    bpf_map_delete_elem(loaded_->flowsFd, &key);  // the client's may be gone (a move)
  }
}

void FastPath::moveClient(Flow& flow, const in6_addr& relayAddress) {
  const fp_flow_key oldKey = fromClientKey(flow, flow.relayAddress);
  bpf_map_delete_elem(loaded_->flowsFd, &oldKey);
  flow.relayAddress = relayAddress;

  const PacketAddress relay = packetAddress(relayAddress);
  if (relay.family != packetAddress(flow.client).family || !carriable(relay)) {
    return;  // the socket path carries the client's datagrams from now on
  }
  const std::uint16_t port = flow.sessionLocal.port();
  fp_session& s = slot(port);
  fp_direction& toUpstream = s.dir[FP_FROM_CLIENT];
  atomic(toUpstream.open_when).store(0, std::memory_order_relaxed);
  atomic(toUpstream.gate).store(0, std::memory_order_release);

  fp_direction& toClient = s.dir[FP_FROM_UPSTREAM];
  const std::uint32_t current = atomic(toClient.current).load(std::memory_order_relaxed) & 1;
  fp_rewrite next = toClient.out[current];
  std::memcpy(next.saddr, relay.bytes, sizeof(next.saddr));
  if (next.flow_label != 0) {
    next.flow_label = flowLabel(next, loaded_->labelKey);  // another flow: its own label
  }
  replaceRewrite(toClient, next);

  const fp_flow fromClient{port, FP_FROM_CLIENT};
  const fp_flow_key newKey = fromClientKey(flow, relayAddress);
  bpf_map_update_elem(loaded_->flowsFd, &newKey, &fromClient, BPF_ANY);
}

void FastPath::updateSent(const Flow& flow) {
  fp_session& s = slot(flow.sessionLocal.port());
  const std::uint8_t ttls[2] = {flow.toUpstreamTtl, flow.toClientTtl};
  for (int d = FP_FROM_CLIENT; d <= FP_FROM_UPSTREAM; ++d) {
    fp_direction& dir = s.dir[d];
    const std::uint32_t current = atomic(dir.current).load(std::memory_order_relaxed) & 1;
    const fp_rewrite& now = dir.out[current];
    fp_rewrite next = now;
    next.ttl = ttls[d];
    next.tos = flow.tos;
    next.df = now.family == 4 && flow.dontFragment ? 1 : 0;
    next.flow_label = now.family == 6 && flow.flowLabels ? flowLabel(next, loaded_->labelKey) : 0;
    if (std::memcmp(&next, &now, sizeof(next)) != 0) {
      replaceRewrite(dir, next);
    }
  }
}

std::optional<std::uint32_t> FastPath::countInMark(std::uint32_t mark) {
  if ((mark & FP_MARK_TAG_MASK) != FP_MARK_TAG) {
    return std::nullopt;
  }
  return mark & FP_COUNT_MASK;
}

void FastPath::openFromClientAfter(std::uint16_t port, std::uint32_t count) {
  atomic(slot(port).dir[FP_FROM_CLIENT].open_when)
      .store(FP_ARMED | (count & FP_COUNT_MASK), std::memory_order_release);
}

std::uint32_t FastPath::repliesPassedUp(std::uint16_t port) const {
  return atomic(slot(port).dir[FP_FROM_UPSTREAM].gate).load(std::memory_order_acquire) &
         FP_COUNT_MASK;
}

void FastPath::openFromUpstreamAfter(std::uint16_t port, std::uint32_t count) {
  atomic(slot(port).dir[FP_FROM_UPSTREAM].open_when)
      .store(FP_ARMED | (count & FP_COUNT_MASK), std::memory_order_release);
}

bool FastPath::isOpen(std::uint16_t port, int direction) const {
  const int d = direction == FP_FROM_CLIENT ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
  return (atomic(slot(port).dir[d].gate).load(std::memory_order_acquire) & FP_OPEN) != 0;
}

std::uint64_t FastPath::lastFromClient(std::uint16_t port) const {
  return atomic(slot(port).dir[FP_FROM_CLIENT].last_ns).load(std::memory_order_acquire);
}

std::uint64_t FastPath::lastFromUpstream(std::uint16_t port) const {
  return atomic(slot(port).dir[FP_FROM_UPSTREAM].last_ns).load(std::memory_order_acquire);
}

FastPath::Totals FastPath::totals() const {
  Totals t;
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) {
    return t;
  }
  std::vector<fp_totals> perCpu(static_cast<std::size_t>(cpus));
  for (std::uint32_t d = FP_FROM_CLIENT; d <= FP_FROM_UPSTREAM; ++d) {
    if (bpf_map_lookup_elem(loaded_->totalsFd, &d, perCpu.data()) != 0) {
      continue;
    }
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    for (const fp_totals& c : perCpu) {
      datagrams += c.datagrams;
      bytes += c.bytes;
    }
    if (d == FP_FROM_CLIENT) {
      t.toUpstreamDatagrams = datagrams;
      t.toUpstreamBytes = bytes;
    } else {
      t.toClientDatagrams = datagrams;
      t.toClientBytes = bytes;
    }
  }
  return t;
}

}  // namespace fastpath
