/*
 * Gives tests the two sides around a relay: UDP sockets placed in chosen namespaces, and the relay
 * process itself, started by fork and exec with its standard error going to a log file or a given
 * path such as a named pipe. A test starts the process, calls waitUntilListening and then lets its
 * peers send. waitForExit and running both collect the child's exit status and note it in reaped_,
 * so that the destructor does not signal a pid that may belong to another process by then.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/netns.hpp"

namespace testsupport {

platform::SocketAddress ipv4(const char* text, std::uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return platform::SocketAddress::ipv4(ntohl(a.s_addr), port);
}

platform::SocketAddress ipv6(const char* text, std::uint16_t port) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return platform::SocketAddress::ipv6(a, port);
}

std::vector<platform::UdpSocket> listenOnAFreePort(unsigned count, platform::Error& err) {
  std::vector<platform::UdpSocket> group;
  for (int tries = 0; tries < 50 && group.empty(); ++tries) {
    // The probing socket is a temporary, destroyed at the end of this statement, before listenAll
    // asks for the same port.
    const std::uint16_t port =
        platform::UdpSocket::bindTo(ipv4("0.0.0.0", 0), err).localAddress().port();
    group = platform::UdpSocket::listenAll(port, count, err);
  }
  // Empty if all 50 tries failed, so callers have to check it.
  return group;
}

Peer::Peer(const std::string& ns, const platform::SocketAddress& local) {
  // Lasts for the whole constructor, as a socket belongs to the namespace its thread is in when it
  // is made. Later calls on fd_ work from any namespace.
  InNamespace inside(ns);
  fd_ = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error("socket failed");
  }
  // With IPV6_V6ONLY off, a socket bound to the IPv6 wildcard address takes IPv4 datagrams too,
  // their senders shown as IPv4-mapped addresses.
  int off = 0;
  if (local.family() == AF_INET6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Asks for 4 MiB; the kernel caps this at net.core.rmem_max, so less may be granted.
  int big = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::bind(fd_, local.data(), local.size()) != 0) {
    throw std::runtime_error("bind failed: " + local.text() + ": " + std::strerror(errno));
  }
}

Peer::~Peer() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Peer::trySendTo(const platform::SocketAddress& to, const std::string& payload) const {
  return ::sendto(fd_, payload.data(), payload.size(), 0, to.data(), to.size()) ==
         static_cast<ssize_t>(payload.size());
}

void Peer::sendTo(const platform::SocketAddress& to, const std::string& payload) const {
  if (!trySendTo(to, payload)) {
    throw std::runtime_error("sendto " + to.text() + " failed: " + std::strerror(errno));
  }
}

std::optional<Datagram> Peer::receive(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return std::nullopt;
  }
  // Larger than any UDP payload, so no datagram is cut short.
  std::string buf(65536, '\0');
  platform::SocketAddress from;
  socklen_t len = platform::SocketAddress::capacity();
  // Linux can report a socket readable and then drop the datagram for a bad checksum; MSG_DONTWAIT
  // keeps this call from blocking past the wait in that case.
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
  if (n < 0) {
    return std::nullopt;
  }
  from.setSize(len);
  buf.resize(static_cast<std::size_t>(n));
  return Datagram{std::move(buf), from};
}

// Asks the kernel, since a peer bound to port 0 learns its number only from the socket.
std::uint16_t Peer::port() const {
  platform::SocketAddress a;
  socklen_t len = platform::SocketAddress::capacity();
  ::getsockname(fd_, a.data(), &len);
  a.setSize(len);
  return a.port();
}

namespace {
std::atomic<int> relayCount{0};
std::atomic<int> pipeCount{0};
}  // namespace

LogPipe::LogPipe() {
  // The pid and the counter keep paths apart between and within processes. A leftover of an
  // earlier process with the same pid is unlinked, or mkfifo would fail with EEXIST.
  path_ = std::filesystem::temp_directory_path() / ("udp-relay-test-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(pipeCount++) + ".pipe");
  ::unlink(path_.c_str());
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed: " + path_);
  }
  // Open without waiting for a writer, so that the relay's open finds a reader.
  reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

LogPipe::~LogPipe() {
  closeReader();
  ::unlink(path_.c_str());
}

void LogPipe::closeReader() {
  if (reader_ >= 0) {
    ::close(reader_);
    reader_ = -1;
  }
}

std::string LogPipe::drain(std::chrono::milliseconds wait) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{reader_, POLLIN, 0};
    // The wait starts anew after each read, so a steady writer can hold this call longer than
    // wait. After closeReader the descriptor is -1, which poll ignores, and the call returns an
    // empty string after the wait.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return out;
    }
    const ssize_t n = ::read(reader_, buf, sizeof buf);
    if (n <= 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// In the child, before exec: the descriptors from 3 on and the service manager's
// variables, for the process that this one becomes (ip netns exec execs in place).
void handOver(const std::vector<RelayProcess::Passed>& passed) {
  if (passed.empty()) {
    return;
  }
  // Copies go above all the targets first, because a passed descriptor may itself sit on a target.
  // With 4 and 3 meant for 3 and 4, a direct dup2 of 4 onto 3 would close the second before it was
  // copied.
  std::vector<int> moved;
  for (const auto& p : passed) {
    moved.push_back(::fcntl(p.fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(passed.size())));
  }
  std::string names;
  for (std::size_t i = 0; i < passed.size(); ++i) {
    ::dup2(moved[i], 3 + static_cast<int>(i));  // without close-on-exec
    names += (i == 0 ? "" : ":") + passed[i].name;
  }
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", std::to_string(passed.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

}  // namespace

RelayProcess::RelayProcess(const std::string& ns, const std::string& binary,
                           const std::string& prefix, const std::string& stderrPath,
                           const std::vector<Passed>& passed) {
  logPath_ =
      std::filesystem::temp_directory_path() / ("udp-relay-test-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(relayCount++) + ".log");
  // The shell replaces itself, so pid_ stays the relay's own as long as the words in prefix also
  // exec what follows them, as prlimit does.
  const std::string command = "exec ip netns exec " + ns + " " + prefix + " " + binary;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The relay must not outlive a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A given stderrPath is opened without O_CREAT, so it must exist. If it is a pipe, this open
    // blocks until a reader has it open.
    int log = stderrPath.empty()
                  ? ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                  : ::open(stderrPath.c_str(), O_WRONLY | O_CLOEXEC);
    ::dup2(log, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    // Has to follow the redirections: its dup2 calls may overwrite log and null, which are no
    // longer needed by now.
    handOver(passed);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

RelayProcess::~RelayProcess() {
  // After a failed fork pid_ is -1, and kill with -1 would signal every process the caller may
  // signal.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(logPath_, ec);
}

// The status can be collected once. After it has been, here or in running, a further call waits
// its full time and gives nullopt.
std::optional<int> RelayProcess::waitForExit(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Death by a signal is reported as a shell does it: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool RelayProcess::running() {
  if (reaped_) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// When a stderrPath was given, the log file is not created and this returns an empty string.
std::string RelayProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> RelayProcess::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return messages;
}

int RelayProcess::openDescriptors() const {
  int count = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    ++count;
  }
  return count;
}

void RelayProcess::waitUntilListening(const std::string& ns) const {
  for (int i = 0; i < 500; ++i) {
    // The pipeline's status is grep's, so an empty listing from ss, which prints no header with
    // -H, counts as not listening yet.
    if (sh("ip netns exec " + ns + " ss -Hlun 'sport = :1000' | grep -q 1000") == 0) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the relay did not start listening");
}

}  // namespace testsupport
