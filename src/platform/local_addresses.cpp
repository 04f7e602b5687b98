#include "platform/local_addresses.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/hex.hpp"
#include "platform/socket_address.hpp"

namespace platform {

namespace {

constexpr const char* kIpv6List = "/proc/self/net/if_inet6";

bool contains(const std::vector<in6_addr>& list, const in6_addr& a) {
  return std::any_of(list.begin(), list.end(),
                     [&](const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
}

std::uint32_t ipv4Of(const sockaddr& a) {
  sockaddr_in in{};
  std::memcpy(&in, &a, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

// Every interface's IPv4 addresses, labelled or not, in one list. The kernel says how
// much room the list needs; an address added between the two calls takes another turn.
Error listIpv4(int fd, std::vector<ifreq>& out) {
  for (;;) {
    ifconf conf{};
    if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
      return systemError("ioctl SIOCGIFCONF", errno);
    }
    const int needed = conf.ifc_len;
    out.resize(static_cast<std::size_t>(needed) / sizeof(ifreq) + 1);
    conf.ifc_len = static_cast<int>(out.size() * sizeof(ifreq));
    conf.ifc_req = out.data();
    if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
      return systemError("ioctl SIOCGIFCONF", errno);
    }
    if (static_cast<std::size_t>(conf.ifc_len) < out.size() * sizeof(ifreq)) {
      out.resize(static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq));
      return Error();
    }
  }
}

// The address's own entry of its interface: given the address, the kernel answers for
// that address rather than for the interface's first one.
bool askAbout(int fd, unsigned long request, const ifreq& entry, ifreq& answer) {
  answer = entry;
  return ::ioctl(fd, request, &answer) == 0;
}

}  // namespace

LocalAddressReader::~LocalAddressReader() {
  for (const int fd : {ipv4Fd_, ipv6Fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

LocalAddresses LocalAddressReader::read(Error& err) {
  LocalAddresses result;
  err = readIpv4(result);
  if (!err) {
    err = readIpv6(result);
  }
  return err ? LocalAddresses() : result;
}

Error LocalAddressReader::readIpv4(LocalAddresses& into) {
  if (noIpv4_) {
    return Error();
  }
  if (ipv4Fd_ < 0) {
    ipv4Fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv4Fd_ < 0) {
      // A host without IPv4 has no IPv4 addresses.
      noIpv4_ = errno == EAFNOSUPPORT;
      return noIpv4_ ? Error() : systemError("socket", errno);
    }
  }
  const int fd = ipv4Fd_;
  std::vector<ifreq> entries;
  if (Error err = listIpv4(fd, entries)) {
    return err;
  }
  addIpv4(
      entries,
      [fd](unsigned long request, const ifreq& entry, ifreq& answer) {
        return askAbout(fd, request, entry, answer);
      },
      into);
  return Error();
}

void LocalAddressReader::addIpv4(std::span<const ifreq> entries, const Ask& ask,
                                 LocalAddresses& into) {
  for (const ifreq& entry : entries) {
    if (entry.ifr_addr.sa_family != AF_INET) {
      continue;
    }
    const std::uint32_t ip = ipv4Of(entry.ifr_addr);
    into.own_.push_back(SocketAddress::ipv4(ip, 0).ip6());
    // An interface that went away meanwhile has no networks left to ask about.
    ifreq answer{};
    if (ask(SIOCGIFNETMASK, entry, answer)) {
      // The system treats the top address of a network as its broadcast address
      // whether or not one was configured; a configured one counts too.
      const std::uint32_t mask = ipv4Of(answer.ifr_netmask);
      if (mask < 0xfffffffeU) {  // a /31 or /32 has no broadcast address
        into.broadcast_.push_back(SocketAddress::ipv4(ip | ~mask, 0).ip6());
      }
    }
    if (ask(SIOCGIFFLAGS, entry, answer) && (answer.ifr_flags & IFF_BROADCAST) != 0 &&
        ask(SIOCGIFBRDADDR, entry, answer)) {
      into.broadcast_.push_back(SocketAddress::ipv4(ipv4Of(answer.ifr_broadaddr), 0).ip6());
    }
  }
}

Error LocalAddressReader::readIpv6(LocalAddresses& into) {
  if (noIpv6_) {
    return Error();
  }
  if (ipv6Fd_ < 0) {
    ipv6Fd_ = ::open(kIpv6List, O_RDONLY | O_CLOEXEC);
    if (ipv6Fd_ < 0) {
      // The kernel lists IPv6 addresses only where IPv6 is on.
      const int cause = errno;
      noIpv6_ = cause == ENOENT && ::access("/proc/self/net", F_OK) == 0;
      return noIpv6_ ? Error() : systemError(std::string("open ") + kIpv6List, cause);
    }
  }
  // The kernel makes the list afresh for a read from its start.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::pread(ipv6Fd_, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError(std::string("read ") + kIpv6List, errno);
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  addIpv6(text, into);
  return Error();
}

void LocalAddressReader::addIpv6(std::string_view list, LocalAddresses& into) {
  // "fe800000000000000000000000000001 02 40 20 80 eth0": address, then index, prefix
  // length, scope, flags and name.
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    in6_addr a{};
    if (readHex(line.substr(0, line.find(' ')), &a, sizeof a)) {
      into.own_.push_back(a);
    }
  }
}

bool LocalAddresses::isOwn(const in6_addr& a) const noexcept { return contains(own_, a); }

bool LocalAddresses::isBroadcast(const in6_addr& a) const noexcept {
  return contains(broadcast_, a);
}

}  // namespace platform
