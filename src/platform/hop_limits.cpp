#include "platform/hop_limits.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace platform {

bool ipv6DeviceHopLimitsDiffer() {
  const std::string root = "/proc/sys/net/ipv6/conf/";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return false;  // no IPv6: nothing to differ
  }
  int first = -1;
  bool differ = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "all" || name == "default") {
      continue;  // not devices: the templates and the switch for all
    }
    std::ifstream in(root + name + "/hop_limit");
    int value = -1;
    if (!(in >> value)) {
      continue;  // gone meanwhile
    }
    if (first < 0) {
      first = value;
    } else if (value != first) {
      differ = true;
      break;
    }
  }
  ::closedir(dir);
  return differ;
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
