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
    const int pid = std::atoi(rest.substr(0, x).c_str());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      sh("ip netns delete " + name + " 2>/dev/null");
      std::filesystem::remove_all("/etc/netns/" + name, ec);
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
  const std::string base =
      std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(topologyCount++);
  client_ = base + "c";
  relay_ = base + "r";
  upstream_ = base + "u";
  const std::string script =
      "set -e\n"
      "ip netns add " +
      client_ +
      "\n"
      "ip netns add " +
      relay_ +
      "\n"
      "ip netns add " +
      upstream_ +
      "\n"
      "ip link add vc netns " +
      client_ + " type veth peer name vr1 netns " + relay_ +
      "\n"
      "ip link add vu netns " +
      upstream_ + " type veth peer name vr2 netns " + relay_ +
      "\n"
      "for ns in " +
      client_ + " " + relay_ + " " + upstream_ +
      "; do\n"
      "  ip -n $ns link set lo up\n"
      "  ip netns exec $ns sysctl -qw net.ipv6.conf.all.accept_dad=0 "
      "net.ipv6.conf.default.accept_dad=0\n"
      "done\n"
      "ip -n " +
      client_ +
      " addr add 10.77.1.2/24 dev vc\n"
      "ip -n " +
      client_ +
      " addr add fd77:1::2/64 dev vc nodad\n"
      "ip -n " +
      client_ +
      " link set vc up\n"
      "ip -n " +
      relay_ +
      " addr add 10.77.1.1/24 dev vr1\n"
      "ip -n " +
      relay_ +
      " addr add fd77:1::1/64 dev vr1 nodad\n"
      "ip -n " +
      relay_ +
      " addr add 10.77.2.1/24 dev vr2\n"
      "ip -n " +
      relay_ +
      " addr add fd77:2::1/64 dev vr2 nodad\n"
      "ip -n " +
      relay_ +
      " link set vr1 up\n"
      "ip -n " +
      relay_ +
      " link set vr2 up\n"
      "ip -n " +
      upstream_ +
      " addr add 10.77.2.2/24 dev vu\n"
      "ip -n " +
      upstream_ +
      " addr add fd77:2::2/64 dev vu nodad\n"
      "ip -n " +
      upstream_ + " link set vu up\n";
  if (sh(script) != 0) {
    throw std::runtime_error("could not set up the test namespaces");
  }
  // Names resolve from the hosts file alone: no resolver traffic leaves the namespace.
  std::filesystem::create_directories("/etc/netns/" + relay_);
  std::ofstream("/etc/netns/" + relay_ + "/nsswitch.conf") << "hosts: files\n";
  std::ofstream("/etc/netns/" + relay_ + "/resolv.conf") << "";
  setRelayHosts({});
}

Topology::~Topology() {
  for (const auto& ns : {client_, relay_, upstream_}) {
    sh("ip netns delete " + ns + " 2>/dev/null");
  }
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + relay_, ec);
}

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
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
  ::close(target);
}

InNamespace::~InNamespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace testsupport
