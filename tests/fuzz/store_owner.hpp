#pragma once

// What the store's targets check of an owner that a record or a name gave back.

#include <sys/socket.h>

#include <cstring>

#include "relay/session_store.hpp"

namespace fuzz {

// A client address of its family's full size, as a session's is.
inline bool whole(const platform::SocketAddress& a) {
  return (a.family() == AF_INET && a.size() == sizeof(sockaddr_in)) ||
         (a.family() == AF_INET6 && a.size() == sizeof(sockaddr_in6));
}

inline bool same(const relay::SessionStore::Owner& a, const relay::SessionStore::Owner& b) {
  return a.client.size() == b.client.size() &&
         std::memcmp(a.client.data(), b.client.data(), a.client.size()) == 0 &&
         std::memcmp(&a.local.ip, &b.local.ip, sizeof a.local.ip) == 0 &&
         a.local.interface == b.local.interface && a.local.known == b.local.known;
}

}  // namespace fuzz
