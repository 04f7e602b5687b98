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
#include "fastpath/gate_words.hpp"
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
                   std::uint16_t dport, std::uint8_t ttl, std::uint16_t maxIpLen, const Flow& flow,
                   std::uint64_t labelKey) {
  fp_rewrite out{};
  std::memcpy(out.saddr, saddr.bytes, sizeof(out.saddr));
  std::memcpy(out.daddr, daddr.bytes, sizeof(out.daddr));
  out.sport = htons(sport);
  out.dport = htons(dport);
  out.family = saddr.family;
  out.ttl = ttl;
  out.max_ip_len = maxIpLen;
  out.tos = flow.tos;
  out.df = saddr.family == 4 && flow.dontFragment ? 1 : 0;
  out.flow_label = saddr.family == 6 && flow.flowLabels ? flowLabel(out, labelKey) : 0;
  return out;
}

fp_flow_key fromClientKey(const Flow& flow, const in6_addr& relayAddress) {
  return flowKey(packetAddress(flow.client), flow.client.port(), packetAddress(relayAddress),
                 flow.relayPort);
}

fp_client_key clientOnlyKey(const Flow& flow) {
  const PacketAddress client = packetAddress(flow.client);
  fp_client_key key{};
  std::memcpy(key.addr, client.bytes, sizeof(key.addr));
  key.port = htons(flow.client.port());
  key.family = client.family;
  return key;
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
  int clientsFd = -1;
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

std::unique_ptr<FastPath> FastPath::start(platform::Error& why) {
  const auto refused = [&why](const char* what, int error) {
    why = platform::systemError(what, error < 0 ? -error : error);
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
  loaded->clientsFd = bpf_map__fd(loaded->skeleton->maps.fp_clients);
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

namespace {
// No count of a gate's: the gate keeps 24 bits of it.
constexpr std::uint32_t kNeverHeld = ~std::uint32_t{0};
constexpr std::size_t kDirections = std::size_t{2} * FP_SLOTS;

std::size_t directionIndex(std::uint16_t port, int direction) {
  return std::size_t{2} * port + (direction == FP_FROM_CLIENT ? FP_FROM_CLIENT : FP_FROM_UPSTREAM);
}
}  // namespace

FastPath::FastPath(std::unique_ptr<Loaded> loaded)
    : loaded_(std::move(loaded)),
      heldAt_(std::make_unique<std::atomic<std::uint32_t>[]>(kDirections)) {
  for (std::size_t i = 0; i < kDirections; ++i) {
    heldAt_[i].store(kNeverHeld, std::memory_order_relaxed);
  }
}

FastPath::~FastPath() = default;

std::uint32_t FastPath::afresh(std::uint32_t gate, bool used) {
  return freshEpoch(epochs_.fetch_add(1, std::memory_order_relaxed), gate, used);
}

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
  // A new generation first: a program still reading the previous session's entry then
  // carries nothing by what follows. Every field after it; the flows' entries last.
  const std::uint32_t was = atomic(s.generation).load(std::memory_order_relaxed);
  const std::uint32_t generation = was + 1;
  atomic(s.generation).store(generation, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  heldAt_[directionIndex(port, FP_FROM_CLIENT)].store(kNeverHeld, std::memory_order_relaxed);
  heldAt_[directionIndex(port, FP_FROM_UPSTREAM)].store(kNeverHeld, std::memory_order_relaxed);
  const fp_rewrite outs[2] = {
      rewrite(local, port, upstream, flow.upstream.port(), flow.toUpstreamTtl,
              flow.toUpstreamMaxIpLen, flow, loaded_->labelKey),
      rewrite(relay, flow.relayPort, client, flow.client.port(), flow.toClientTtl,
              flow.toClientMaxIpLen, flow, loaded_->labelKey)};
  for (int d : {FP_FROM_CLIENT, FP_FROM_UPSTREAM}) {
    fp_direction& dir = s.dir[d];
    dir.out[0] = outs[d];
    dir.out[1] = fp_rewrite{};
    atomic(dir.current).store(0, std::memory_order_relaxed);
    atomic(dir.last_ns).store(0, std::memory_order_relaxed);
    atomic(dir.open_when).store(0, std::memory_order_relaxed);
    atomic(dir.route_gen).store(flow.routeGeneration, std::memory_order_relaxed);
    const bool open = d == FP_FROM_UPSTREAM && !repliesMayWait;
    atomic(dir.gate).store(
        afresh(atomic(dir.gate).load(std::memory_order_relaxed), was != 0) | (open ? FP_OPEN : 0),
        std::memory_order_release);
  }

  const fp_flow fromClient{port, FP_FROM_CLIENT, generation};
  const fp_flow fromUpstream{port, FP_FROM_UPSTREAM, generation};
  const fp_flow_key clientKey = fromClientKey(flow, flow.relayAddress);
  const fp_flow_key upstreamKey = fromUpstreamKey(flow);
  // Both keys in one system call: a new session pays for one.
  const fp_flow_key keys[2] = {clientKey, upstreamKey};
  const fp_flow values[2] = {fromClient, fromUpstream};
  std::uint32_t count = 2;
  const fp_client_key clientOnly = clientOnlyKey(flow);
  const fp_client value{port, htons(flow.relayPort), 0};
  if (bpf_map_update_batch(loaded_->flowsFd, keys, values, &count, nullptr) != 0 ||
      bpf_map_update_elem(loaded_->clientsFd, &clientOnly, &value, BPF_ANY) != 0) {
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
  const fp_client_key clientOnly = clientOnlyKey(flow);
  bpf_map_delete_elem(loaded_->clientsFd, &clientOnly);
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
  restartFromClient(port);

  fp_direction& toClient = s.dir[FP_FROM_UPSTREAM];
  const std::uint32_t current = atomic(toClient.current).load(std::memory_order_relaxed) & 1;
  fp_rewrite next = toClient.out[current];
  std::memcpy(next.saddr, relay.bytes, sizeof(next.saddr));
  if (next.flow_label != 0) {
    next.flow_label = flowLabel(next, loaded_->labelKey);  // another flow: its own label
  }
  replaceRewrite(toClient, next);

  const fp_flow fromClient{port, FP_FROM_CLIENT, atomic(s.generation).load()};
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

std::optional<std::uint32_t> FastPath::takenCount(std::uint16_t port, std::uint32_t mark) const {
  return countTaken(atomic(slot(port).dir[FP_FROM_CLIENT].gate).load(std::memory_order_relaxed),
                    mark);
}

void FastPath::restartFromClient(std::uint16_t port) {
  // Waiting again, counted afresh, in one store: in a new epoch, which no word to open
  // written before names (the program may have read one just before).
  std::atomic_ref<std::uint32_t> gate = atomic(slot(port).dir[FP_FROM_CLIENT].gate);
  gate.store(afresh(gate.load(std::memory_order_relaxed), true), std::memory_order_release);
}

void FastPath::openFromClientAfter(std::uint16_t port, std::uint32_t count) {
  fp_direction& dir = slot(port).dir[FP_FROM_CLIENT];
  atomic(dir.open_when)
      .store(openWhen(atomic(dir.gate).load(std::memory_order_relaxed), count),
             std::memory_order_release);
}

std::uint32_t FastPath::repliesPassedUp(std::uint16_t port) const {
  return FP_GATE_COUNT(
      atomic(slot(port).dir[FP_FROM_UPSTREAM].gate).load(std::memory_order_acquire));
}

void FastPath::openFromUpstreamAfter(std::uint16_t port, std::uint32_t count) {
  fp_direction& dir = slot(port).dir[FP_FROM_UPSTREAM];
  atomic(dir.open_when)
      .store(openWhen(atomic(dir.gate).load(std::memory_order_relaxed), count),
             std::memory_order_release);
}

bool FastPath::isOpen(std::uint16_t port, int direction) const {
  const int d = direction == FP_FROM_CLIENT ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
  return (atomic(slot(port).dir[d].gate).load(std::memory_order_acquire) & FP_OPEN) != 0;
}

std::uint32_t FastPath::routeGeneration() const {
  return atomic(loaded_->skeleton->bss->fp_route_generation).load(std::memory_order_acquire);
}

void FastPath::setRouteGeneration(std::uint32_t generation) {
  atomic(loaded_->skeleton->bss->fp_route_generation).store(generation, std::memory_order_release);
}

std::uint32_t FastPath::routeGenerationOf(std::uint16_t port) const {
  return atomic(slot(port).dir[FP_FROM_CLIENT].route_gen).load(std::memory_order_relaxed);
}

void FastPath::setCeilings(std::uint16_t port, std::uint16_t toUpstreamMaxIpLen,
                           std::uint16_t toClientMaxIpLen, std::uint32_t generation) {
  fp_session& s = slot(port);
  const std::uint16_t ceilings[2] = {toUpstreamMaxIpLen, toClientMaxIpLen};
  for (int d = FP_FROM_CLIENT; d <= FP_FROM_UPSTREAM; ++d) {
    fp_direction& dir = s.dir[d];
    // The rewrite, then its generation: the program reads them the other way round.
    fp_rewrite next = dir.out[atomic(dir.current).load(std::memory_order_relaxed) & 1];
    next.max_ip_len = ceilings[d];
    replaceRewrite(dir, next);
    atomic(dir.route_gen).store(generation, std::memory_order_release);
  }
}

bool FastPath::hold(std::uint16_t port, int direction) {
  const int d = direction == FP_FROM_CLIENT ? FP_FROM_CLIENT : FP_FROM_UPSTREAM;
  std::atomic_ref<std::uint32_t> gate = atomic(slot(port).dir[d].gate);
  std::uint32_t g = gate.load(std::memory_order_acquire);
  // One compare-and-swap from the open gate to the held one: a datagram that opened or
  // held it meanwhile on another CPU is not undone. The count moves on by one, as if a
  // datagram had gone up, so that the relay's last open_when no longer matches.
  while ((g & FP_OPEN) != 0) {
    const std::uint32_t held = (g & ~FP_OPEN) + FP_COUNT_ONE;  // the epoch kept
    // Known before the gate says it: whoever sees the held gate sees its count here.
    heldAt_[directionIndex(port, d)].store(FP_GATE_COUNT(held), std::memory_order_relaxed);
    if (gate.compare_exchange_weak(g, held, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

std::uint32_t FastPath::heldAt(std::uint16_t port, int direction) const {
  return heldAt_[directionIndex(port, direction)].load(std::memory_order_relaxed);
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
