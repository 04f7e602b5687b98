// udp-relay: relays UDP datagrams between clients on port 1000 and one upstream server.
#include "relay/settings.hpp"
#include "relay/startup.hpp"

int main() {
  using std::chrono::seconds;
  const relay::Settings settings{
      RELAY_UPSTREAM_HOST,
      seconds(RELAY_TIMEOUT_SECONDS),
      seconds(RELAY_CLEANUP_INTERVAL_SECONDS),
      RELAY_MAX_SESSIONS_PER_SOURCE,
      RELAY_THREADS,
      RELAY_IO_URING != 0,
      RELAY_SESSION_STORE_MAX,
      RELAY_METRICS_ADDRESS,
  };
  relay::runRelay(settings);
}
