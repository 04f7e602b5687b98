#include "relay/session_store.hpp"

#include <cstring>

#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/logger.hpp"

namespace relay {

namespace {

// "s" + the client's socket address in hex + "-" + the local address in hex + "-" +
// its interface + "-" + 1 if known: only characters that a store name may hold.
constexpr char kPrefix = 's';
using platform::appendHex;
using platform::readHex;

// A message to the manager about sess that could not go: that session may not be kept
// (or not forgotten) across a restart.
void sayNotSent(const session& sess, int errnum) {
  platform::logError(
      "Session store error: %v",
      sess.clientAddr.text() + ": " + platform::systemError("sendmsg", errnum).text());
}

}  // namespace

SessionStore::SessionStore(const platform::ServiceManager& manager, std::size_t capacity)
    : manager_(manager), capacity_(capacity) {}

std::string SessionStore::nameOf(const platform::SocketAddress& client,
                                 const platform::LocalAddress& local) {
  std::string name(1, kPrefix);
  appendHex(name, client.data(), client.size());
  name += '-';
  appendHex(name, &local.ip, sizeof local.ip);
  name += '-' + std::to_string(local.interface) + '-' + (local.known ? '1' : '0');
  return name;
}

std::optional<SessionStore::Owner> SessionStore::parseName(std::string_view name) {
  if (name.empty() || name[0] != kPrefix) {
    return std::nullopt;
  }
  const std::size_t a = name.find('-');
  const std::size_t b = a == std::string_view::npos ? a : name.find('-', a + 1);
  const std::size_t c = b == std::string_view::npos ? b : name.find('-', b + 1);
  if (c == std::string_view::npos || c + 2 != name.size()) {
    return std::nullopt;
  }
  const std::string_view clientHex = name.substr(1, a - 1);
  Owner owner;
  unsigned char raw[platform::SocketAddress::capacity()] = {};
  const std::size_t rawLen = clientHex.size() / 2;
  if (rawLen < sizeof(sa_family_t) || rawLen > sizeof raw || !readHex(clientHex, raw, rawLen) ||
      !readHex(name.substr(a + 1, b - a - 1), &owner.local.ip, sizeof owner.local.ip)) {
    return std::nullopt;
  }
  owner.client = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(raw),
                                                       static_cast<socklen_t>(rawLen));
  const bool whole = (owner.client.family() == AF_INET && rawLen == sizeof(sockaddr_in)) ||
                     (owner.client.family() == AF_INET6 && rawLen == sizeof(sockaddr_in6));
  const std::string_view iface = name.substr(b + 1, c - b - 1);
  if (!whole || iface.empty() || iface.size() > 9 ||
      iface.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  owner.local.interface = static_cast<unsigned>(std::stoul(std::string(iface)));
  owner.local.known = name.back() == '1';
  return owner;
}

void SessionStore::remember(session& sess) {
  if (!enabled()) {
    return;
  }
  if (stored_.fetch_add(1) >= capacity_) {
    stored_.fetch_sub(1);
    if (!fullSaid_.exchange(true)) {
      platform::logError("Session store error: %v",
                         "the service manager's store is full (" + std::to_string(capacity_) +
                             " sockets): sessions opened from now on end with a restart");
    }
    return;
  }
  sess.storedLocal = sess.localAddr;
  if (const int errnum =
          manager_.store(sess.serverConn.fd(), nameOf(sess.clientAddr, sess.storedLocal));
      errnum != 0) {
    stored_.fetch_sub(1);
    sayNotSent(sess, errnum);
    return;
  }
  sess.stored = true;
}

void SessionStore::refresh(session& sess) {
  if (!sess.stored) {
    return;
  }
  // A refresh that cannot go may leave the session out of the store: said, like a
  // first store that fails.
  if (const int errnum =
          manager_.store(sess.serverConn.fd(), nameOf(sess.clientAddr, sess.storedLocal));
      errnum != 0) {
    sayNotSent(sess, errnum);
  }
}

void SessionStore::forget(session& sess) {
  if (!sess.stored) {
    return;
  }
  sess.stored = false;
  stored_.fetch_sub(1);
  if (stored_.load() < capacity_) {
    fullSaid_.store(false);
  }
  if (const int errnum = manager_.forget(nameOf(sess.clientAddr, sess.storedLocal)); errnum != 0) {
    sayNotSent(sess, errnum);
  }
}

void SessionStore::adopt(session& sess) {
  stored_.fetch_add(1);
  sess.stored = true;
}

}  // namespace relay
