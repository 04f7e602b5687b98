// The installed binary run as an unprivileged user whose only capability is binding
// port 1000, as the service unit runs it. Run by the package test, which names the
// binary in RELAY_INSTALLED_BINARY.
#include <cstdlib>

#include "e2e/relay_fixture.hpp"

namespace e2e {
namespace {

class InstalledRelayTest : public RelayTest {};

TEST_F(InstalledRelayTest, RelaysAsUnprivilegedUserWithOnlyBindCapability) {
  const char* installed = std::getenv("RELAY_INSTALLED_BINARY");
  if (installed == nullptr) {
    GTEST_SKIP() << "run by the package test, which names the installed binary";
  }
  startRelay(installed,
             "setpriv --reuid=65534 --regid=65534 --clear-groups "
             "--inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service "
             "--bounding-set=-all,+net_bind_service --no-new-privs");
  const std::string status =
      shOutput("grep -E '^(Uid|CapEff|CapBnd)' /proc/" + std::to_string(relay_->pid()) + "/status");
  EXPECT_NE(status.find("Uid:\t65534"), std::string::npos) << status;
  // CAP_NET_BIND_SERVICE is bit 10: nothing else effective or in the bounding set.
  EXPECT_NE(status.find("CapEff:\t0000000000000400"), std::string::npos) << status;
  EXPECT_NE(status.find("CapBnd:\t0000000000000400"), std::string::npos) << status;
  Peer server = upstream();
  EchoServer echo(server);
  Peer c = client6();
  c.sendTo(kRelay6, "through the installed relay");
  EXPECT_EQ(mustReceive(c).payload, "through the installed relay");
}

}  // namespace
}  // namespace e2e
