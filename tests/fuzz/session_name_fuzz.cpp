// The names an earlier version stored sessions' sockets under, as a restore reads them
// back (SessionStore::parseName). An input that starts with 's' is a name; any other
// is an owner (a client's socket address of any length and content, the address it
// sent to), whose name nameOf makes.
// Checked: a name parsed gives a whole client (IPv4 or IPv6 of its full size); made
// again from what was parsed, it keeps the name's addresses and parses to the same
// owner; a name that nameOf makes is one the service manager takes (at most 255
// characters, no ':' or control characters) and parses back to its owner exactly when
// the client is whole.

#include <sys/socket.h>

#include <string>

#include "fuzz/fuzz.hpp"
#include "fuzz/store_owner.hpp"
#include "relay/session_store.hpp"

namespace {

using relay::SessionStore;

using fuzz::same;
using fuzz::whole;

void checkName(std::string_view name) {
  const std::optional<SessionStore::Owner> owner = SessionStore::parseName(name);
  if (!owner) {
    return;
  }
  FUZZ_CHECK(whole(owner->client));
  const std::string again = SessionStore::nameOf(owner->client, owner->local);
  // The same addresses, up to the interface (whose digits may have had leading zeros).
  const std::size_t addresses = again.find('-', again.find('-') + 1);
  FUZZ_CHECK(name.substr(0, addresses + 1) == std::string_view(again).substr(0, addresses + 1));
  const std::optional<SessionStore::Owner> reparsed = SessionStore::parseName(again);
  FUZZ_CHECK(reparsed && same(*reparsed, *owner));
}

void checkOwner(fuzz::Input& input) {
  const std::size_t clientLen = input.next<std::uint8_t>() % (sizeof(sockaddr_in6) + 1);
  unsigned char client[sizeof(sockaddr_in6)];
  input.take(client, sizeof client);
  SessionStore::Owner owner;
  owner.client = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(client),
                                                       static_cast<socklen_t>(clientLen));
  input.take(&owner.local.ip, sizeof owner.local.ip);
  owner.local.interface = input.next<std::uint32_t>();
  owner.local.known = (input.next<std::uint8_t>() & 1) != 0;
  const std::string name = SessionStore::nameOf(owner.client, owner.local);
  FUZZ_CHECK(name.size() <= 255);
  for (const char ch : name) {
    FUZZ_CHECK(ch != ':' && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
  }
  const std::optional<SessionStore::Owner> back = SessionStore::parseName(name);
  FUZZ_CHECK(back.has_value() == whole(owner.client));
  FUZZ_CHECK(!back || same(*back, owner));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 's') {
    checkName(std::string_view(reinterpret_cast<const char*>(data), size));
  } else {
    fuzz::Input input(data, size);
    input.next<std::uint8_t>();  // not 's'
    checkOwner(input);
  }
  return 0;
}
