#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs a shell command; returns its exit status. Output goes to the test's log.
int sh(const std::string& command);
// Runs a shell command and returns what it printed.
std::string shOutput(const std::string& command);

// Three hosts joined by veth pairs, each in a network namespace of its own, as the
// script test-network makes them (the benchmark's too):
//   client 10.77.1.2 fd77:1::2  <->  relay 10.77.1.1 fd77:1::1 | 10.77.2.1 fd77:2::1
//   <->  upstream 10.77.2.2 fd77:2::2
// Names carry the test's PID, so parallel runs never meet. Namespaces left by a run
// that crashed are removed when the next one starts; the destructor removes its own.
class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& client() const { return client_; }
  const std::string& relay() const { return relay_; }
  const std::string& upstream() const { return upstream_; }

  // Lines of the relay namespace's hosts file (read through `ip netns exec`).
  void setRelayHosts(const std::vector<std::string>& lines);

  // Runs a command inside a namespace.
  int exec(const std::string& ns, const std::string& command) const;

 private:
  std::string base_;
  std::string client_;
  std::string relay_;
  std::string upstream_;
};

// Switches the calling thread into a namespace for its lifetime, so that sockets
// made meanwhile belong to it; they stay there afterwards.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int original_ = -1;
};

}  // namespace testsupport
