// The host's address list as the system gives it (LocalAddressReader::addIpv4 and
// addIpv6). The first byte picks the list: even, the text of /proc/self/net/if_inet6;
// odd, the IPv4 entries of SIOCGIFCONF (a count, then each entry's bytes) and, for each
// question about an entry in turn, whether the kernel answers and the answer's bytes.
// Checked: every address listed is the host's own, and nothing else; a broadcast
// address only where the kernel gave a netmask or a broadcast address.

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/hex.hpp"
#include "platform/local_addresses.hpp"
#include "platform/socket_address.hpp"

namespace {

using platform::LocalAddresses;
using platform::LocalAddressReader;

in6_addr mapped(const sockaddr& a) {
  sockaddr_in in{};
  std::memcpy(&in, &a, sizeof in);
  return platform::SocketAddress::ipv4(ntohl(in.sin_addr.s_addr), 0).ip6();
}

// Whether a line of text starts with a, in lowercase hex.
bool listedIpv6(std::string_view text, const in6_addr& a) {
  std::string hex;
  platform::appendHex(hex, &a, sizeof a);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.substr(0, line.find(' ')) == hex) {
      return true;
    }
  }
  return false;
}

void checkIpv6(std::string_view text) {
  LocalAddresses into;
  LocalAddressReader::addIpv6(text, into);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    in6_addr a{};
    if (platform::readHex(line.substr(0, line.find(' ')), &a, sizeof a)) {
      FUZZ_CHECK(into.isOwn(a));
      FUZZ_CHECK(!into.isBroadcast(a));
    }
  }
  in6_addr loopback{};
  inet_pton(AF_INET6, "::1", &loopback);
  FUZZ_CHECK(into.isOwn(loopback) == listedIpv6(text, loopback));
}

void checkIpv4(fuzz::Input& input) {
  std::vector<ifreq> entries(input.next<std::uint8_t>() % 16);
  for (ifreq& e : entries) {
    input.take(&e, sizeof e);
  }
  std::size_t answered = 0;
  const LocalAddressReader::Ask ask = [&](unsigned long request, const ifreq& entry,
                                          ifreq& answer) {
    FUZZ_CHECK(request == SIOCGIFNETMASK || request == SIOCGIFFLAGS || request == SIOCGIFBRDADDR);
    FUZZ_CHECK(entry.ifr_addr.sa_family == AF_INET);
    if ((input.next<std::uint8_t>() & 1) == 0) {
      return false;
    }
    input.take(&answer, sizeof answer);
    ++answered;
    return true;
  };
  LocalAddresses into;
  LocalAddressReader::addIpv4(entries, ask, into);
  for (const ifreq& e : entries) {
    if (e.ifr_addr.sa_family == AF_INET) {
      FUZZ_CHECK(into.isOwn(mapped(e.ifr_addr)));
    }
  }
  if (answered == 0) {
    for (const ifreq& e : entries) {
      FUZZ_CHECK(!into.isBroadcast(mapped(e.ifr_addr)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if ((input.next<std::uint8_t>() & 1) == 0) {
    checkIpv6(input.rest());
  } else {
    checkIpv4(input);
  }
  return 0;
}
