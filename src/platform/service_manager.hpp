#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The relay's side of the service manager's protocols (systemd's sd_listen_fds and
// sd_notify, spoken directly): the descriptors it passed at start, sockets of the
// unit or stored by an earlier run of the service, and its store of descriptors that
// outlive the process. The one place where the relay reads its environment: the
// service manager's variables. Without a service manager (no LISTEN_FDS for this
// process, no NOTIFY_SOCKET) nothing is passed, and storing costs nothing.
class ServiceManager {
 public:
  struct Passed {
    int fd;
    std::string name;  // FileDescriptorName= of a socket unit, FDNAME= of a stored one
  };

  // Reads the variables once and takes them out of the environment.
  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // What was passed to this process, once.
  std::vector<Passed> takePassed();
  // What the variables LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES say was passed to the
  // process self: descriptors from 3 on, each with its name (empty where none is given),
  // only those numbered below openLimit (the most descriptors the process may have
  // open), whatever the count says.
  static std::vector<Passed> parsePassed(std::string_view pid, std::string_view count,
                                         std::string_view names, long self, long openLimit);
  // Whether there is a store to keep descriptors in.
  bool hasStore() const { return notifyFd_ >= 0; }
  // Hands the store a duplicate of fd under name (at most 255 characters, no ':' or
  // control characters; the store ignores a descriptor it holds already). 0, or the
  // error number of a message that could not go: the service manager's queue stayed
  // full (EAGAIN) through a few short pauses. Any thread.
  int store(int fd, std::string_view name) const;
  // Takes every descriptor of that name out of the store; 0 or the error number.
  int forget(std::string_view name) const;
  // Waits until the service manager has handled every message sent before (up to
  // wait); 0, ETIMEDOUT or the error number.
  int barrier(int waitMilliseconds) const;

 private:
  int notify(std::string_view message, int fd) const;
  int notifyOnce(std::string_view message, int fd) const;

  std::vector<Passed> passed_;
  int notifyFd_ = -1;  // a datagram socket to NOTIFY_SOCKET
};

}  // namespace platform
