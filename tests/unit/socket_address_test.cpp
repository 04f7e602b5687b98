// The session key: the client's address as text.
#include "platform/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

namespace {

using platform::SocketAddress;

// Compares the text form of socket addresses with exact strings. Each KeyCase pairs an address
// with the key text() must return; two further tests cover a scope whose interface name depends on
// the host, and a key with full-width groups, scope and port written through format(). IPv6 input
// passes through inet_pton first, so spelling such as upper case or leading zeros is gone before
// formatting.
SocketAddress v6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  in6_addr a{};
  // EXPECT, since ASSERT needs a function returning void.
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return SocketAddress::ipv6(a, port, scope);
}

struct KeyCase {
  SocketAddress address;
  std::string key;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in KeyCase's namespace.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key; }

class SessionKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SessionKeyTest, FormatsAsSessionKey) {
  EXPECT_EQ(GetParam().address.text(), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SessionKeyTest,
    ::testing::Values(
        KeyCase{SocketAddress::ipv4(0xC0000207, 53), "192.0.2.7:53"},
        KeyCase{SocketAddress::ipv4(0, 1000), "0.0.0.0:1000"},
        KeyCase{SocketAddress::ipv4(0xFFFFFFFF, 65535), "255.255.255.255:65535"},
        KeyCase{v6("::ffff:192.0.2.7", 5353), "192.0.2.7:5353"},  // mapped: plain IPv4
        KeyCase{v6("::", 1000), "[::]:1000"}, KeyCase{v6("::1", 7), "[::1]:7"},
        KeyCase{v6("1::", 7), "[1::]:7"},
        KeyCase{v6("2001:DB8::1", 1), "[2001:db8::1]:1"},                    // lower case
        KeyCase{v6("2001:db8:0:0:1:0:0:1", 1), "[2001:db8::1:0:0:1]:1"},     // first of equal runs
        KeyCase{v6("2001:0:0:1:0:0:0:1", 1), "[2001:0:0:1::1]:1"},           // longest run
        KeyCase{v6("2001:db8:0:1:1:1:1:1", 1), "[2001:db8:0:1:1:1:1:1]:1"},  // no lone "::"
        KeyCase{v6("2001:db8:00aa::0001", 1), "[2001:db8:aa::1]:1"},         // no leading zeros
        KeyCase{v6("::192.0.2.7", 1), "[::c000:207]:1"},  // IPv4-compatible: hex, not dotted
        KeyCase{v6("::ffff:0:c000:207", 1), "[::ffff:0:c000:207]:1"},  // SIIT: hex
        KeyCase{v6("fe80::1", 9, 999999), "[fe80::1%999999]:9"}));     // no such interface

TEST(SessionKeyTest, ScopedAddressCarriesItsInterfaceName) {
  const unsigned loopback = if_nametoindex("lo");
  // Zero means the lookup failed, and is also v6()'s default scope.
  ASSERT_NE(loopback, 0U);
  EXPECT_EQ(v6("fe80::1", 9, loopback).text(), "[fe80::1%lo]:9");
}

TEST(SessionKeyTest, LongestKeyFitsTheBuffer) {
  SocketAddress::TextBuffer buf;
  // 39 characters of groups, 11 of scope, 2 brackets and 6 of port make 58.
  auto key = v6("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295U).format(buf);
  EXPECT_EQ(key, "[fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
  EXPECT_LE(key.size(), SocketAddress::kMaxTextLength);
}

}  // namespace
