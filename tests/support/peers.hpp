#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"

namespace testsupport {

using namespace std::chrono_literals;

platform::SocketAddress ipv4(const char* text, std::uint16_t port);
platform::SocketAddress ipv6(const char* text, std::uint16_t port);

// A listening group of count sockets (UdpSocket::listenAll) on a port that was free: a
// port found free can be taken by another socket before the group binds it, and the
// group binds only a port that no socket holds, so a few ports are tried.
std::vector<platform::UdpSocket> listenOnAFreePort(unsigned count, platform::Error& err);

struct Datagram {
  std::string payload;
  platform::SocketAddress from;
};

// A plain UDP socket of a test peer (client or upstream server), made inside a
// namespace and staying there.
class Peer {
 public:
  // Bound to local (port 0 for any); family taken from local.
  Peer(const std::string& ns, const platform::SocketAddress& local);
  ~Peer();
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void sendTo(const platform::SocketAddress& to, const std::string& payload) const;  // throws
  bool trySendTo(const platform::SocketAddress& to, const std::string& payload) const;
  std::optional<Datagram> receive(std::chrono::milliseconds wait = 2000ms) const;
  std::uint16_t port() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A named pipe for a relay's standard error, read (or not) as a test wants.
class LogPipe {
 public:
  LogPipe();   // opens the reading end, without reading anything yet
  ~LogPipe();  // closes what is open and removes the pipe
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  const std::string& path() const { return path_; }
  // The reader goes away: a write to the pipe fails from now on.
  void closeReader();
  // What the pipe holds now, read until it is empty for wait.
  std::string drain(std::chrono::milliseconds wait = 500ms);

 private:
  std::string path_;
  int reader_ = -1;
};

// The relay binary running in a namespace, its standard error kept in a file.
class RelayProcess {
 public:
  // A descriptor handed to the relay as the service manager hands them over: from 3
  // on, named in LISTEN_FDNAMES.
  struct Passed {
    int fd;
    std::string name;
  };

  // prefix: words put before the binary, such as "prlimit --nofile=64:64"; stderrPath,
  // if given, is opened for its standard error instead of the log file.
  RelayProcess(const std::string& ns, const std::string& binary, const std::string& prefix = "",
               const std::string& stderrPath = "", const std::vector<Passed>& passed = {});
  ~RelayProcess();  // kills it if still running
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the process to end by itself; its exit status, or nullopt on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds wait);
  bool running();
  // What it wrote to standard error so far.
  std::string log() const;
  std::vector<std::string> logMessages() const;  // lines without their date and time
  int openDescriptors() const;
  // Waits until the relay listens on port 1000.
  void waitUntilListening(const std::string& ns) const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  bool reaped_ = false;
};

}  // namespace testsupport
