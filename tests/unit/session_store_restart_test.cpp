// The session store across restarts that end anywhere: a run killed (SIGKILL) at each
// step that changes what the service manager holds, runs that die in a row, a carry
// that fails, a store that holds two sessions of one client. Each run is a process of
// its own, against a stand-in manager that keeps descriptors as systemd does (by name,
// at most FileDescriptorStoreMax=, removed by name); after each, the next start must
// find every session that was stored and live.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/session.hpp"
#include "relay/session_store.hpp"
#include "support/fake_manager.hpp"
#include "support/peers.hpp"
#include "support/syscall_faults.hpp"

namespace {

using relay::SessionStore;
using testsupport::Call;
using testsupport::FakeManager;

const platform::SocketAddress kUpstream = testsupport::ipv4("127.0.0.1", 9);
constexpr std::size_t kCapacity = 10000;

using Sessions = std::map<std::uint16_t, std::string>;  // local port -> client

platform::SocketAddress clientOf(std::uint16_t port) {
  return testsupport::ipv4("192.0.2.9", port);
}

std::unique_ptr<relay::session> sessionOn(int fd, const platform::SocketAddress& client) {
  return std::make_unique<relay::session>(client, platform::LocalAddress{},
                                          platform::UdpSocket::adopt(fd, AF_INET),
                                          platform::TimePoint{}, nullptr);
}

std::unique_ptr<relay::session> openSession(std::uint16_t clientPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  EXPECT_EQ(::connect(fd, kUpstream.data(), kUpstream.size()), 0);
  return sessionOn(fd, clientOf(clientPort));
}

// One run of the relay's store in this process: what it restored, adopted as the
// workers adopt them.
struct StoreRun {
  explicit StoreRun(FakeManager& fake) {
    fake.announce();  // the last run's manager took it out of the environment
    manager = std::make_unique<platform::ServiceManager>();
    store = std::make_unique<SessionStore>(*manager, kCapacity);
  }
  // Its store was killed: every descriptor of its own closed, nothing said to anyone.
  ~StoreRun() {
    sessions.clear();
    store.reset();
  }
  Sessions restore(FakeManager& fake) { return restore(fake.passed()); }
  Sessions restore(const std::vector<platform::ServiceManager::Passed>& passed) {
    Sessions found;
    for (const auto& r : store->restore(passed, kUpstream, {})) {
      sessions.push_back(sessionOn(r.fd, r.owner.client));
      store->adopt(*sessions.back());
      found[sessions.back()->store.port] = r.owner.client.text();
    }
    return found;
  }
  // count new sessions, handed over batch at a time as the workers do; those stored.
  Sessions open(int count, std::uint16_t firstClientPort, int batch = 1) {
    Sessions opened;
    for (int i = 0; i < count; i += batch) {
      std::vector<relay::session*> round;
      for (int j = i; j < std::min(count, i + batch); ++j) {
        sessions.push_back(openSession(static_cast<std::uint16_t>(firstClientPort + j)));
        round.push_back(sessions.back().get());
      }
      store->remember(round);
      for (relay::session* s : round) {
        if (s->store.held) {
          opened[s->store.port] = s->clientAddr.text();
        }
      }
    }
    return opened;
  }
  void end(std::uint16_t port) {
    for (auto& s : sessions) {
      if (s && s->store.port == port) {
        store->forget(*s);
        s.reset();
      }
    }
  }

  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<SessionStore> store;
  std::vector<std::unique_ptr<relay::session>> sessions;
};

// Until the stand-in has taken in every message sent to it so far.
void settle(FakeManager& fake) {
  fake.announce();
  platform::ServiceManager manager;
  ASSERT_EQ(manager.barrier(5000), 0);
}

// The sessions that the next start finds; it runs whole, and ends as if killed.
Sessions nextStart(FakeManager& fake) {
  settle(fake);
  StoreRun run(fake);
  return run.restore(fake);
}

void closeAll(const std::vector<platform::ServiceManager::Passed>& passed) {
  for (const auto& p : passed) {
    ::close(p.fd);
  }
}

// This process is killed (SIGKILL) just before its step-th change to what the manager
// holds or to a queue: a message sent to either (sendmsg), or a message taken out of a
// queue (recvmsg, not a peek); counted from now.
void killBeforeStep(int step) {
  auto steps = std::make_shared<int>(0);
  testsupport::chooseFailures([steps, step](const testsupport::CallSite& site) {
    const bool change =
        site.call == Call::sendmsg || (site.call == Call::recvmsg && (site.flags & MSG_PEEK) == 0);
    if (change && ++*steps == step) {
      ::raise(SIGKILL);
    }
    return 0;
  });
}

// body in a child process, killed before its step-th change (killBeforeStep). Whether
// the kill came before the body ended; what the body wrote to out, line by line.
struct Killed {
  bool killed;
  std::vector<std::string> lines;
};
Killed runKilledAt(FakeManager& fake, int step, const std::function<void(FILE* out)>& body) {
  // The stand-in's thread idle (no message in hand) and started whole: a fork copies
  // this thread alone, and no lock that another holds (the allocator's among them).
  settle(fake);
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    FILE* out = ::fdopen(pipeFds[1], "w");
    std::setvbuf(out, nullptr, _IONBF, 0);
    killBeforeStep(step);
    body(out);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Killed result{false, {}};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(result.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
    result.lines.push_back(text.substr(from, to - from));
  }
  return result;
}

// A store as the relay leaves it when killed while relaying: 300 sessions, handed
// over ten at a time, so that its queue holds 30 messages.
Sessions storedByAKilledRelay(FakeManager& fake) {
  StoreRun run(fake);
  EXPECT_TRUE(run.restore(fake).empty());
  return run.open(300, 20000, 10);
}

TEST(StoreRestartTest, AStartKilledAtAnyStepOfItsRestoreLosesNoSession) {
  bool reachedTheEnd = false;
  for (int step = 1; step < 200 && !reachedTheEnd; ++step) {
    FakeManager fake;
    fake.start();
    const Sessions stored = storedByAKilledRelay(fake);
    ASSERT_EQ(stored.size(), 300U);
    settle(fake);
    // What the manager passes, taken before the fork: the child has none of its threads.
    const auto passed = fake.passed();
    reachedTheEnd = !runKilledAt(fake, step, [&](FILE*) {
                       StoreRun run(fake);
                       run.restore(passed);
                     }).killed;
    closeAll(passed);
    EXPECT_EQ(nextStart(fake), stored) << "killed before step " << step;
    EXPECT_EQ(nextStart(fake), stored) << "the start after that, step " << step;
    settle(fake);
    EXPECT_EQ(fake.names().size(), 2U) << "the table and one queue, step " << step;
  }
  EXPECT_TRUE(reachedTheEnd) << "a restore of 30 messages takes fewer than 200 steps";
}

TEST(StoreRestartTest, StartsThatDieInARowDuringTheirRestoreLoseNoSession) {
  // Quick restarts end each start early (the relay ends at once on SIGTERM): every
  // store name an earlier start took is still held when the next one comes, up to
  // the manager's limit.
  for (int step : {1, 2, 3, 4, 16, 29, 31, 35}) {
    FakeManager fake;
    fake.start();
    const Sessions stored = storedByAKilledRelay(fake);
    for (int start = 0; start < 10; ++start) {
      settle(fake);
      const auto passed = fake.passed();
      runKilledAt(fake, step, [&](FILE*) {
        StoreRun run(fake);
        run.restore(passed);
      });
      closeAll(passed);
    }
    // The start after them keeps what they found, and stores what it opens: a full
    // store makes room first.
    Sessions expected = stored;
    {
      settle(fake);
      testsupport::CapturedLog log;
      StoreRun run(fake);
      EXPECT_EQ(run.restore(fake), stored) << "ten starts killed before step " << step;
      expected.merge(run.open(5, 40000));
      EXPECT_EQ(log.messages(), std::vector<std::string>{}) << "step " << step;
    }
    EXPECT_EQ(expected.size(), stored.size() + 5) << "step " << step;
    EXPECT_EQ(nextStart(fake), expected) << "the start after that, step " << step;
  }
}

TEST(StoreRestartTest, ARelayKilledAtAnyStepOfACompactionLosesNoLiveSession) {
  bool reachedTheEnd = false;
  for (int step = 1; step < 400 && !reachedTheEnd; ++step) {
    FakeManager fake;
    fake.start();
    // The child reports each session it stored, and each that ended before it ends it:
    // its record is cleared before anything of the compaction that follows.
    const Killed child = runKilledAt(fake, -1, [&](FILE* out) {
      StoreRun run(fake);
      run.restore(std::vector<platform::ServiceManager::Passed>{});
      const Sessions opened = run.open(300, 30000, 3);  // 100 messages
      for (const auto& [port, client] : opened) {
        std::fprintf(out, "+%u %s\n", port, client.c_str());
      }
      killBeforeStep(step);
      // Three in four end, in a spread: compactions run among them.
      std::size_t i = 0;
      for (const auto& [port, client] : opened) {
        if (i++ % 4 != 0) {
          std::fprintf(out, "-%u\n", port);
          run.end(port);
        }
      }
    });
    reachedTheEnd = !child.killed;
    Sessions live;
    for (const std::string& line : child.lines) {
      const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(1)));
      if (line[0] == '+') {
        live[port] = line.substr(line.find(' ') + 1);
      } else {
        live.erase(port);
      }
    }
    ASSERT_EQ(child.lines.empty(), false);
    EXPECT_EQ(nextStart(fake), live) << "killed before step " << step << " of the compactions";
  }
  EXPECT_TRUE(reachedTheEnd) << "the compactions take fewer than 400 steps";
}

TEST(StoreRestartTest, ACarryThatFailsKeepsTheOldQueueAndEverySessionOfTheRun) {
  FakeManager fake;
  fake.start();
  Sessions expected = storedByAKilledRelay(fake);
  settle(fake);
  const auto before = fake.names();
  {
    // The second message into this run's queue is refused (ETOOMANYREFS: the
    // descriptors in flight at the open-file limit).
    auto queueSends = std::make_shared<int>(0);
    testsupport::chooseFailures([queueSends](const testsupport::CallSite& site) {
      const bool intoAQueue = site.call == Call::sendmsg && site.datagram.size() == 1;
      return intoAQueue && ++*queueSends == 2 ? ETOOMANYREFS : 0;
    });
    testsupport::CapturedLog log;
    StoreRun run(fake);
    const Sessions restored = run.restore(fake);
    testsupport::clearFailures();
    EXPECT_EQ(restored, expected) << "every session relays on";
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Session store error: 47 sessions: sendmsg: Too many "
                                       "references: cannot splice"});
    settle(fake);
    const auto after = fake.names();
    for (const std::string& name : before) {
      EXPECT_EQ(std::count(after.begin(), after.end(), name), 1) << name << " is held still";
    }
    // The run goes on: some sessions end, new ones open.
    for (auto it = expected.begin(); it != expected.end();) {
      if (it->first % 7 == 0) {
        run.end(it->first);
        it = expected.erase(it);
      } else {
        ++it;
      }
    }
    expected.merge(run.open(20, 40000));
  }
  EXPECT_EQ(nextStart(fake), expected);
  EXPECT_EQ(nextStart(fake), expected) << "and once more, from what that start stored";
}

TEST(StoreRestartTest, AFullStoreSaysWhichBoundItMet) {
  // The descriptors in the queue are in flight, which the kernel counts against the
  // open-file limit: at 600 the store holds less than its capacity of 10,000.
  FakeManager fake;
  fake.start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit narrow = saved;
  narrow.rlim_cur = 600;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  Sessions stored;
  std::vector<std::string> lines;
  {
    testsupport::CapturedLog log;
    StoreRun run(fake);
    run.restore(std::vector<platform::ServiceManager::Passed>{});
    stored = run.open(200, 30000);
    lines = log.messages();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(stored.size(), 200U);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Session store error: the descriptors in flight reached the open-file "
                       "limit (600): sessions opened from now on end with a restart"});
}

TEST(StoreRestartTest, OfAClientsTwoStoredSessionsTheOneOpenedLastIsKept) {
  FakeManager fake;
  fake.start();
  Sessions expected;
  {
    StoreRun run(fake);
    run.restore(fake);
    expected = run.open(5, 50000);
    // Client 50002 again, from another worker: its first datagram waited where the
    // kernel's own hash put it, before the listening group was steered.
    run.sessions.push_back(openSession(50002));
    run.store->remember(*run.sessions.back());
    ASSERT_TRUE(run.sessions.back()->store.held);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (it->second == clientOf(50002).text()) {
        expected.erase(it);
        break;
      }
    }
    expected[run.sessions.back()->store.port] = clientOf(50002).text();
  }
  testsupport::CapturedLog log;
  EXPECT_EQ(nextStart(fake), expected);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("Session store error: " + clientOf(50002).text() +
                                   ": two stored sessions; the older (port "))
      << lines[0];
  EXPECT_EQ(nextStart(fake), expected) << "the older is gone for good";
}

}  // namespace
