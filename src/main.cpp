// udp-relay: relays UDP datagrams between clients on port 1000 and one upstream server.
#include "relay/settings.hpp"
#include "relay/startup.hpp"

int main() {
  using std::chrono::seconds;
  // By name: two settings of one type given in the wrong order do not compile.
  const relay::Settings settings{
      .upstreamHost = RELAY_UPSTREAM_HOST,
      .Timeout = seconds(RELAY_TIMEOUT_SECONDS),
      .CleanupIntvl = seconds(RELAY_CLEANUP_INTERVAL_SECONDS),
      .recheckInterval = seconds(RELAY_RECHECK_INTERVAL_SECONDS),
      .MaxSessionsPerSource = RELAY_MAX_SESSIONS_PER_SOURCE,
      .Threads = RELAY_THREADS,
      .useIoUring = RELAY_IO_URING != 0,
      .sessionStoreCapacity = RELAY_SESSION_STORE_MAX,
      .metricsAddress = RELAY_METRICS_ADDRESS,
  };
  relay::runRelay(settings);
}
