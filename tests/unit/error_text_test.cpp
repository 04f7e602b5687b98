// Error texts of the socket layer and the resolver, as the log lines print them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/resolver.hpp"
#include "platform/udp_socket.hpp"
#include "support/peers.hpp"

namespace {

using platform::Error;
using platform::UdpSocket;
using testsupport::ipv4;

// Checks error texts word for word, from a bare system call cause up to a failed listen, then the
// parsing of host and port and the resolving of a numeric address. The failed listen is a real
// one, provoked on a port that the test itself holds. Expected strings include the system's own
// English messages for the error numbers.
TEST(ErrorTextTest, SystemCauseNamesTheCallAndTheSystemMessage) {
  EXPECT_EQ(platform::systemCause("sendto", EPERM), "sendto: Operation not permitted");
  EXPECT_EQ(platform::systemCause("socket", EMFILE), "socket: Too many open files");
  EXPECT_EQ(platform::socketError("dial", "192.0.2.1:1000", "connect", EAGAIN).text(),
            "dial udp 192.0.2.1:1000: connect: Resource temporarily unavailable");
}

TEST(ErrorTextTest, ListenErrorNamesThePort) {
  Error err;
  // Port 0 lets the system pick a free port; squatter stays open so that listenAll() on that port
  // must collide with it.
  UdpSocket squatter = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err);
  ASSERT_FALSE(err);
  const std::uint16_t port = squatter.localAddress().port();
  auto group = UdpSocket::listenAll(port, 2, err);
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(err.code(), EADDRINUSE);
  EXPECT_EQ(err.text(), "listen udp :" + std::to_string(port) + ": bind: Address already in use");
}

struct SplitCase {
  const char* text;
  const char* host;
  std::uint16_t port;
  const char* error;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsAtTheLastColon) {
  Error err;
  auto hp = platform::splitHostPort(GetParam().text, err);
  EXPECT_EQ(err.text(), GetParam().error);
  // Host and port are compared only after a successful split; in the failing cases their expected
  // values are placeholders.
  if (!err) {
    EXPECT_EQ(hp.host, GetParam().host);
    EXPECT_EQ(hp.port, GetParam().port);
  }
}

// 99999 is above 65535, the highest port. In the last case the doubled colon is the input's own,
// followed by the message's separator.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitHostPortTest,
    ::testing::Values(SplitCase{":1000", "", 1000, ""},
                      SplitCase{"upstream:1000", "upstream", 1000, ""},
                      SplitCase{"upstream", "", 0, "address upstream: missing port in address"},
                      SplitCase{"upstream:99999", "", 0, "address upstream:99999: invalid port"},
                      SplitCase{"upstream:", "", 0, "address upstream:: invalid port"}));

TEST(ResolverTest, NumericHostNeedsNoResolverAndKeepsThePort) {
  Error err;
  auto a = platform::resolveUdp({"127.0.0.1", 1000}, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(a.text(), "127.0.0.1:1000");
}

}  // namespace
