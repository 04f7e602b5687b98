#include "relay/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/batch_sender.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_page_server.hpp"
#include "platform/io_ring.hpp"
#include "platform/logger.hpp"
#include "platform/periodic_timer.hpp"
#include "platform/process.hpp"
#include "platform/resolver.hpp"
#include "platform/service_manager.hpp"
#include "platform/udp_socket.hpp"
#include "relay/metrics.hpp"
#include "relay/relay_worker.hpp"
#include "relay/session_store.hpp"
#include "relay/waiting_datagrams.hpp"
#ifdef RELAY_FAST_PATH
#include "fastpath/kernel_fast_path.hpp"
#endif

namespace relay {

namespace {

unsigned workerCount(const Settings& settings) {
  if (settings.Threads > 0) {
    return settings.Threads;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

// How long a termination signal waits for the workers to relay what they took: the
// work is bounded (a ring's completions, a round's batches) and takes milliseconds.
constexpr std::chrono::milliseconds kDrainBound{250};

[[noreturn]] void runWorker(RelayWorker& worker) {
  if (const platform::Error err = worker.run(); err) {
    platform::fatal("Event loop error: %v", err.text());
  }
  platform::terminationWorkDone();  // drained, as a termination signal asked
}

// What the service manager passed: the listening sockets of the socket unit, the
// session store's own descriptors (its queues and table), and the session sockets that
// an earlier version of the relay stored one by one, under their owners' names.
struct Passed {
  std::vector<int> listening;
  std::vector<platform::ServiceManager::Passed> store;
  std::vector<std::pair<SessionStore::Owner, platform::ServiceManager::Passed>> sessions;
};

// A passed descriptor that is neither: closed, and taken out of the store, so that the
// next start does not meet it again.
void dropPassed(const platform::ServiceManager::Passed& p, const platform::ServiceManager& manager,
                std::string_view why) {
  platform::logError("Session store error: %v",
                     "descriptor \"" + p.name + "\": " + std::string(why) + "; closed");
  manager.forget(p.name);
  ::close(p.fd);
}

// Sorted by what each descriptor is, not only by its name: a listening socket is a UDP
// socket on the relay's port that is connected nowhere; a session's is a connected UDP
// socket under a session's name. Whatever else the manager hands over (a name of
// another kind, a socket of another kind) is closed with a line, and the start goes on.
Passed sortPassed(platform::ServiceManager& manager) {
  Passed passed;
  for (auto& p : manager.takePassed()) {
    if (SessionStore::isOwnName(p.name)) {
      passed.store.push_back(p);  // the store sorts its own
      continue;
    }
    const platform::UdpSocket::Inspected what = platform::UdpSocket::inspect(p.fd);
    const bool connected = what.remote.family() != AF_UNSPEC;
    if (!what.udp) {
      dropPassed(p, manager, "not a UDP socket");
    } else if (auto owner = SessionStore::parseName(p.name); owner && connected) {
      passed.sessions.emplace_back(*owner, p);
    } else if (!connected && what.local.port() == RelayPort) {
      passed.listening.push_back(p.fd);
    } else {
      dropPassed(p, manager,
                 "neither a session's socket nor one of port " + std::to_string(RelayPort));
    }
  }
  return passed;
}

// Gives each stored session to the worker that its client's datagrams reach: first
// those of the store's queue (restored, one per client), then those that an earlier
// version stored under names. A socket connected elsewhere (the upstream's address
// changed) is no session of this run. A named socket of a client that the queue gave
// back already is closed.
void adoptStoredSessions(const Passed& passed, const std::vector<SessionStore::Restored>& restored,
                         const platform::SocketAddress& serverAddr,
                         std::vector<std::unique_ptr<RelayWorker>>& workers) {
  const auto count = static_cast<unsigned>(workers.size());
  std::unordered_map<platform::AddressKey, int, platform::AddressKeyHash> adopted;  // its fd
  for (const auto& r : restored) {
    adopted.emplace(r.owner.client.key(), r.fd);
    RelayWorker& worker = *workers[platform::UdpSocket::steeringIndex(r.owner.client, count)];
    if (platform::Error err = worker.adoptSession(
            r.owner.client, r.owner.local, platform::UdpSocket::adopt(r.fd, serverAddr.family()));
        err) {
      platform::fatal("Event loop error: %v", err.text());
    }
  }
  for (const auto& [owner, p] : passed.sessions) {
    platform::UdpSocket conn = platform::UdpSocket::adopt(p.fd, serverAddr.family());
    if (conn.remoteAddress().key() != serverAddr.key()) {
      continue;  // closed as conn goes; its name with the others'
    }
    if (auto first = adopted.find(owner.client.key()); first != adopted.end()) {
      platform::logError("Session store error: %v",
                         owner.client.text() + ": two stored sockets; the second is closed");
      continue;  // its name goes with the others' once they are in the queue
    }
    adopted.emplace(owner.client.key(), conn.fd());
    RelayWorker& worker = *workers[platform::UdpSocket::steeringIndex(owner.client, count)];
    if (platform::Error err = worker.adoptSession(owner.client, owner.local, std::move(conn));
        err) {
      platform::fatal("Event loop error: %v", err.text());
    }
  }
}

// The kernel's fast path, where the build has it and the host allows it; else nothing,
// and no line: the sockets carry everything, as they do without it. Where the build
// has it and it did not start, offBecause says why (the metrics page shows it).
std::unique_ptr<KernelPath> startKernelPath(const platform::SocketAddress& serverAddr,
                                            std::vector<platform::UdpSocket>& relayConns,
                                            platform::Duration recheckEvery,
                                            std::string& offBecause) {
#ifdef RELAY_FAST_PATH
  platform::Error why;
  auto kernel = fastpath::KernelFastPath::start(serverAddr, RelayPort, recheckEvery, why);
  for (platform::UdpSocket& conn : relayConns) {
    // The marks of client datagrams that come up while their session moves into the
    // kernel say which have been taken; without them none could move.
    if (!kernel) {
      break;
    }
    if (platform::Error err = conn.askForMarks(); err) {
      why = err;
      kernel.reset();
    }
  }
  offBecause = kernel ? "" : why.text();
  return kernel;
#else
  (void)serverAddr;
  (void)relayConns;
  (void)recheckEvery;
  offBecause.clear();
  return nullptr;
#endif
}

// The metrics endpoint, if the build asked for one: its own thread reads the workers'
// counters, so that a scrape costs the data path nothing.
std::unique_ptr<platform::HttpPageServer> serveMetrics(
    const std::string& address, const std::vector<std::unique_ptr<RelayWorker>>& workers,
    const KernelPath* kernel, const std::string& kernelOffBecause, const SessionStore& store) {
  if (address.empty()) {
    return nullptr;
  }
  platform::Error err;
  const platform::SocketAddress at = platform::parseNumericEndpoint(address, err);
  std::unique_ptr<platform::HttpPageServer> server;
  if (!err) {
    std::vector<const WorkerCounters*> counters;
    counters.reserve(workers.size());
    for (const auto& w : workers) {
      counters.push_back(&w->counters());
    }
    server = platform::HttpPageServer::start(
        at, "/metrics", "text/plain; version=0.0.4; charset=utf-8",
        [counters, kernel, kernelOffBecause, &store, ports = readLocalPortRange()] {
          return formatMetrics(counters, readProcessGauges(ports, store.endedHeld()),
                               kernel != nullptr ? std::optional(kernel->totals()) : std::nullopt,
                               kernelOffBecause);
        },
        [](const platform::Error& e) { platform::logError("Metrics error: %v", e.text()); }, err);
  }
  if (err) {
    platform::fatal("Listen metrics error: %v", err.text());
  }
  return server;
}

// One listening socket per worker, all on the one port: the kernel steers each client
// to one of them. The socket unit's, if it passed any; else opened here.
std::vector<platform::UdpSocket> openListeningGroup(const Settings& settings,
                                                    const Passed& passed) {
  platform::Error err;
  const platform::HostPort relayAddr =
      platform::splitHostPort(":" + std::to_string(RelayPort), err);
  if (err) {
    platform::fatal("Resolve relay addr error: %v", err.text());
  }
  std::vector<platform::UdpSocket> relayConns =
      passed.listening.empty()
          ? platform::UdpSocket::listenAll(relayAddr.port, workerCount(settings), err)
          : platform::UdpSocket::adoptListening(passed.listening, err);
  if (err && !passed.listening.empty()) {
    err = platform::socketError("listen", ":" + std::to_string(relayAddr.port), err.code(),
                                err.text());
  }
  if (err) {
    platform::fatal("Listen relay UDP error: %v", err.text());
  }
  return relayConns;
}

platform::SocketAddress resolveUpstream(const Settings& settings) {
  platform::Error err;
  const std::string upstream = settings.upstreamHost + ":" + std::to_string(UpstreamPort);
  const platform::HostPort upstreamEndpoint = platform::splitHostPort(upstream, err);
  platform::SocketAddress serverAddr;
  if (!err) {
    serverAddr = platform::resolveUdp(upstreamEndpoint, err);
  }
  if (err) {
    platform::fatal("Resolve server addr error: %v", err.text());
  }
  return serverAddr;
}

// What the workers share, made once before them; it lives as long as the process.
struct Shared {
  platform::SocketAddress serverAddr;
  platform::Poller poller;
  KernelPath* kernel;
  SourceCounts* sources;
  SessionStore* store;
};

// A worker per listening socket, each with its loop, its sweeps' timer and (io_uring)
// its batch sender; started, not yet running.
std::vector<std::unique_ptr<RelayWorker>> makeWorkers(const Settings& settings,
                                                      std::vector<platform::UdpSocket>& relayConns,
                                                      const Shared& shared) {
  // With the metrics endpoint on, sessions leave it the descriptors it may need, so that
  // it answers when sessions have taken all the rest: an operator sees the relay
  // exactly when it is full. Each worker may hold one more for a moment, a session's
  // socket that landed in the reserve, until it closes it again.
  Settings workerSettings = settings;
  if (!settings.metricsAddress.empty()) {
    workerSettings.descriptorReserve =
        static_cast<unsigned>(platform::HttpPageServer::kDescriptors + relayConns.size());
  }
  std::vector<std::unique_ptr<RelayWorker>> workers;
  for (platform::UdpSocket& relayConn : relayConns) {
    platform::Error err;
    auto loop = platform::EventLoop::create(err, shared.poller);
    std::unique_ptr<platform::BatchSender> sender;
    if (!err && shared.poller == platform::Poller::ioUring) {
      sender = platform::BatchSender::create(err);
    }
    if (err) {
      platform::fatal("Event loop error: %v", err.text());
    }
    // Each worker's sweeps start now: the first one CleanupIntvl from here.
    auto ticker = platform::PeriodicTimer::create(settings.CleanupIntvl, err);
    if (err) {
      platform::fatal("Cleanup timer error: %v", err.text());
    }
    workers.push_back(std::make_unique<RelayWorker>(
        std::move(loop), std::move(relayConn), shared.serverAddr, workerSettings, std::move(ticker),
        shared.sources, std::move(sender), shared.store, shared.kernel));
    if (err = workers.back()->start(); err) {
      platform::fatal("Event loop error: %v", err.text());
    }
  }
  return workers;
}

// From here a termination signal lets the workers relay what they took before the
// process ends (until here it ends the relay at once: nothing has been taken out of a
// socket that the next run would not find there again).
void drainOnTermination(const std::vector<std::unique_ptr<RelayWorker>>& workers) {
  std::vector<RelayWorker*> draining;
  draining.reserve(workers.size());
  for (const auto& w : workers) {
    draining.push_back(w.get());
  }
  platform::onTermination(
      [draining] {
        for (RelayWorker* w : draining) {
          w->drain();
        }
      },
      static_cast<unsigned>(draining.size()), kDrainBound);
}

// What waited in the manager's group before it was steered (the datagram that started
// the relay, among others) goes to each client's own worker, first.
void relayWhatWaited(const Passed& passed,
                     const std::vector<std::unique_ptr<RelayWorker>>& workers) {
  if (passed.listening.size() <= 1) {
    return;
  }
  std::vector<platform::UdpSocket*> group;
  group.reserve(workers.size());
  for (const auto& w : workers) {
    group.push_back(&w->listeningSocket());
  }
  const std::vector<std::vector<WaitingDatagram>> waiting = takeWaiting(group);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    workers[i]->relayWaiting(waiting[i]);
  }
}

// Every worker but the first on a thread of its own; the first on this one.
[[noreturn]] void runWorkers(const std::vector<std::unique_ptr<RelayWorker>>& workers) {
  for (std::size_t i = 1; i < workers.size(); ++i) {
    try {
      std::thread([w = workers[i].get()] { runWorker(*w); }).detach();
    } catch (const std::system_error& e) {
      platform::fatal("Event loop error: %v",
                      platform::systemError("thread", e.code().value()).text());
    }
  }
  runWorker(*workers.front());
}

}  // namespace

void runRelay(const Settings& settings) {
  platform::watchTerminationSignals();  // before any thread: every one leaves them to it
  platform::ignoreBrokenPipe();
  platform::raiseOpenFileLimit();

  // The service manager's variables, read once; the manager outlives every worker.
  static platform::ServiceManager manager;
  const Passed passed = sortPassed(manager);
  std::vector<platform::UdpSocket> relayConns = openListeningGroup(settings, passed);
  const platform::SocketAddress serverAddr = resolveUpstream(settings);

  // io_uring if the build wants it and the system gives it (sandboxes often refuse
  // it); epoll otherwise. Either is a complete data path; nothing is logged.
  const platform::Poller poller = settings.useIoUring && platform::IoRing::available()
                                      ? platform::Poller::ioUring
                                      : platform::Poller::epoll;

  // runRelay never returns: what it makes here lives as long as the process.
  std::string kernelOffBecause;
  const std::unique_ptr<KernelPath> kernel =
      startKernelPath(serverAddr, relayConns, settings.recheckInterval, kernelOffBecause);
  SourceCounts sources;
  SessionStore store(manager, settings.sessionStoreCapacity);
  std::vector<std::unique_ptr<RelayWorker>> workers =
      makeWorkers(settings, relayConns, {serverAddr, poller, kernel.get(), &sources, &store});

  std::vector<std::string> oldNamed;
  for (const auto& [owner, p] : passed.sessions) {
    oldNamed.push_back(p.name);
  }
  adoptStoredSessions(passed, store.restore(passed.store, serverAddr, std::move(oldNamed)),
                      serverAddr, workers);
  store.finishMigration();
  drainOnTermination(workers);
  relayWhatWaited(passed, workers);
  const auto metrics =
      serveMetrics(settings.metricsAddress, workers, kernel.get(), kernelOffBecause, store);
  runWorkers(workers);
}

}  // namespace relay
