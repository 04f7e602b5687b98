#include "platform/hop_limits.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {

bool ipv6DeviceHopLimitsDiffer() {
  std::error_code err;
  std::filesystem::directory_iterator devices("/proc/sys/net/ipv6/conf", err);
  if (err) {
    return false;  // no IPv6: nothing to differ
  }
  int first = -1;
  // Stepped with an error code: a device that goes meanwhile throws nothing.
  for (; !err && devices != std::filesystem::directory_iterator(); devices.increment(err)) {
    const std::filesystem::directory_entry& entry = *devices;
    const std::string name = entry.path().filename().string();
    if (name == "all" || name == "default") {
      continue;  // not devices: the switch for all and the template
    }
    std::ifstream in(entry.path() / "hop_limit");
    int value = -1;
    if (!(in >> value)) {
      continue;  // gone meanwhile
    }
    if (first < 0) {
      first = value;
    } else if (value != first) {
      return true;
    }
  }
  return false;
}

int ipv6HopLimitTowards(const in6_addr& destination) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = destination;
  to.sin6_port = htons(9);  // any port: connecting sends nothing
  int value = -1;
  socklen_t len = sizeof value;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len) != 0) {
    value = -1;
  }
  ::close(fd);
  return value;
}

}  // namespace platform
