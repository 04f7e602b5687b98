#include "platform/resolver.hpp"

#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {

namespace {

// The errors with which the resolver could not read its files or make its queries:
// short of descriptors or memory. Any other errno it leaves is no reason of its answer.
bool couldNotLookUp(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == ENOBUFS;
}

}  // namespace

HostPort splitHostPort(std::string_view text, Error& err) {
  err = Error();
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    err = Error(EINVAL, "address " + std::string(text) + ": missing port in address");
    return {};
  }
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    err = Error(EINVAL, "address " + std::string(text) + ": invalid port");
    return {};
  }
  return {std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

SocketAddress resolveUdp(const HostPort& endpoint, Error& err) {
  err = Error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &answer);
  const int systemErr = errno;
  if (rc != 0 || answer == nullptr) {
    // glibc answers EAI_NONAME, errno telling why, when it could not look at all: out of
    // descriptors it opens neither nsswitch.conf nor the hosts file. Only a lookup
    // that was made can say that the name does not exist.
    const bool notLookedUp =
        (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) && couldNotLookUp(systemErr);
    std::string cause;
    switch (rc) {
      case 0:
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        cause = notLookedUp ? systemCause("getaddrinfo", systemErr) : kNoSuchHostCause;
        break;
      case EAI_SYSTEM:
        cause = systemCause("getaddrinfo", systemErr);
        break;
      default:
        cause = ::gai_strerror(rc);
    }
    if (answer != nullptr) {
      ::freeaddrinfo(answer);
    }
    // The code is the resolver's own (EAI_...), or errno for a system error.
    const bool bySystem = rc == EAI_SYSTEM || notLookedUp;
    err = Error(bySystem ? systemErr : (rc != 0 ? rc : EAI_NONAME),
                "lookup " + endpoint.host + ": " + cause);
    return {};
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) {
        chosen = a;
        break;
      }
    }
  }
  SocketAddress result;
  if (chosen == nullptr) {
    err = Error(EAI_NONAME, "lookup " + endpoint.host + ": " + std::string(kNoSuchHostCause));
  } else {
    result = SocketAddress::fromSockaddr(chosen->ai_addr, chosen->ai_addrlen);
    result.setPort(endpoint.port);
  }
  ::freeaddrinfo(answer);
  return result;
}

}  // namespace platform
