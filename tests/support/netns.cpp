/*
 * Builds and removes a three-host test network by running the script at TEST_NETWORK_SCRIPT, and
 * moves single threads in and out of its namespaces. A Topology first clears what dead test
 * processes left, then forms a base name from its process id and a counter; each host's namespace
 * is that base plus one letter. Commands enter a namespace through ip netns exec, while
 * InNamespace switches the calling thread itself.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr const char* kPrefix = "urt";

std::atomic<int> topologyCount{0};

// Namespaces named kPrefix<pid>x... whose test process is gone.
void removeStaleNamespaces() {
  const std::filesystem::path run("/run/netns");
  std::error_code ec;
  if (!std::filesystem::exists(run, ec)) {
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(run, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) {
      continue;
    }
    const std::string rest = name.substr(std::char_traits<char>::length(kPrefix));
    const auto x = rest.find('x');
    if (x == std::string::npos) {
      continue;
    }
    // For urt4711x0c the text before the x gives 4711. Text that is no number gives 0, which is
    // skipped below, since kill with 0 addresses the caller's own process group.
    const int pid = std::atoi(rest.substr(0, x).c_str());
    // Signal 0 only probes. An error other than ESRCH, such as EPERM, means that the process
    // exists, so its namespaces stay.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      // NAME plus the host's letter: the network's name is all but the last one.
      sh(std::string(TEST_NETWORK_SCRIPT) + " down " + name.substr(0, name.size() - 1));
    }
  }
}

}  // namespace

int sh(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  ::pclose(p);
  return out;
}

Topology::Topology() {
  removeStaleNamespaces();
  base_ = std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(topologyCount++);
  client_ = base_ + "c";
  relay_ = base_ + "r";
  upstream_ = base_ + "u";
  if (sh(std::string(TEST_NETWORK_SCRIPT) + " up " + base_) != 0) {
    // A constructor that throws gets no destructor call, so a half-made network is taken down
    // here.
    sh(std::string(TEST_NETWORK_SCRIPT) + " down " + base_);
    throw std::runtime_error("could not set up the test namespaces");
  }
}

Topology::~Topology() { sh(std::string(TEST_NETWORK_SCRIPT) + " down " + base_); }

void Topology::setRelayHosts(const std::vector<std::string>& lines) {
  std::ofstream hosts("/etc/netns/" + relay_ + "/hosts");
  hosts << "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& line : lines) {
    hosts << line << "\n";
  }
}

int Topology::exec(const std::string& ns, const std::string& command) const {
  return sh("ip netns exec " + ns + " " + command);
}

InNamespace::InNamespace(const std::string& ns) {
  // A network namespace belongs to a thread, so the thread's own entry is opened, not the
  // process's.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
  ::close(target);
}

// setns acts on the calling thread, so the object has to be destroyed on the thread that made it.
InNamespace::~InNamespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace testsupport
