#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/datagram_batch.hpp"
#include "platform/error.hpp"
#include "platform/socket_address.hpp"

namespace platform {

// A datagram socket, used by one thread at a time. The relay's sockets never block:
// a send that would wait fails with EAGAIN like any failed send, and a receive with
// nothing waiting says so.
//
// Options of every socket: reports of an unreachable port stay off (IP_RECVERR is not
// set); an IPv6 socket takes IPv4 too (IPV6_V6ONLY off).
class UdpSocket {
 public:
  struct Result {
    std::size_t bytes = 0;
    Error err;
  };

  UdpSocket() noexcept = default;
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), family_(other.family_) { other.fd_ = -1; }
  // Takes a socket that was passed to the process; it is made non-blocking.
  static UdpSocket adopt(int fd, int family) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  // count listening sockets on port of every local address, in one SO_REUSEPORT group
  // that sends every datagram of one client address to the same socket: one IPv6
  // socket that takes IPv4 too where the system allows it, else IPv4 sockets. Each
  // reports where its datagrams were sent to. The group is the relay's own: a port
  // that any socket holds, with SO_REUSEPORT or without, fails with EADDRINUSE, and a
  // socket that joins the group later gets no datagram; one socket binds alone. Errors
  // read "listen udp :PORT: ...".
  static std::vector<UdpSocket> listenAll(std::uint16_t port, unsigned count, Error& err);
  // Listening sockets that the service manager passed, bound already, steered like
  // listenAll's when there are several or they share their port (SO_REUSEPORT). Errors
  // name the call.
  static std::vector<UdpSocket> adoptListening(const std::vector<int>& fds, Error& err);
  // The index of the socket of a listening group of count that client's datagrams
  // reach.
  static unsigned steeringIndex(const SocketAddress& client, unsigned count) noexcept;
  // What a descriptor that the process was given is: a UDP socket or not, and if so
  // its local and (if connected) remote address. Nothing is changed on it.
  struct Inspected {
    bool udp = false;
    SocketAddress local;
    SocketAddress remote;  // family AF_UNSPEC when not connected
  };
  static Inspected inspect(int fd) noexcept;
  // A blocking socket bound to one local address, for tests and tools.
  static UdpSocket bindTo(const SocketAddress& local, Error& err);
  // A non-blocking socket connected to remote from a local address and port that the
  // system picks. Errors read "dial udp REMOTE: ...". A socket whose descriptor is
  // numbered descriptorCeiling or above is closed again and the dial fails as it would
  // at the open-file limit (socket: EMFILE): the descriptors from there up stay free
  // for others. Descriptors are numbered lowest free first, so a number at the ceiling
  // means that every number below it is taken.
  static UdpSocket dial(const SocketAddress& remote, Error& err,
                        int descriptorCeiling = std::numeric_limits<int>::max());

  // Sends one datagram to the given address, from local where it is known.
  Result sendTo(const std::byte* data, std::size_t len, const SocketAddress& to,
                const LocalAddress& from = {});
  // Sends one datagram on a connected socket.
  Result send(const std::byte* data, std::size_t len);
  // Sends datagrams on a connected socket, several to a system call, in order; gives
  // how many went. When one cannot go, err is its error and the rest are not sent.
  // failedWith: the error with which a send of the first datagram on this socket
  // failed just now, elsewhere (a batch of many sockets); it goes once more only if
  // that send may have taken an ICMP message's report instead.
  std::size_t sendMany(const iovec* datagrams, std::size_t count, Error& err, int failedWith = 0);

  struct BatchResult {
    std::size_t datagrams = 0;
    bool wouldBlock = false;  // nothing was waiting
    Error err;
  };
  // Receives into the batch's free slots, with senders and local addresses. On a
  // blocking socket it waits for the first datagram.
  BatchResult receiveBatch(DatagramBatch& batch);
  // Receives at most max datagrams waiting on a connected socket into the batch's free
  // slots; the slots' addresses are left as they are. An error that an ICMP message
  // reported (the upstream's port or host unreachable, prohibited, and the like) is no
  // failure of the receive: what decides a session's end is its silence, not a
  // message that anyone on the path can forge.
  BatchResult tryReceiveBatch(DatagramBatch& batch, std::size_t max);
  // Sends every datagram of the batch to its slot's address, several to a system call.
  // A datagram that cannot go is tried once on its own, and if that fails too,
  // onError(slot, error) is called for it before the rest go on.
  template <typename OnError>
  void sendEach(DatagramBatch& batch, OnError&& onError);

  // The error of a send on this connected socket that failed with errnum, as send()
  // gives it.
  Error sendError(int errnum) const;

  // Whether a call took an error that an ICMP message reported since the last time
  // this was asked.
  bool takeErrorReport() noexcept { return std::exchange(errorReportTaken_, false); }

  // Whether a datagram waits to be received (an empty one included).
  bool hasWaiting() const noexcept;
  // Received datagrams carry their marks (DatagramBatch::mark) from now on.
  Error askForMarks() noexcept;
  // The hop limit that the socket's datagrams leave with.
  int hopLimit() const noexcept;
  // The other header fields the socket's datagrams leave with, as the socket's options
  // and the system's defaults make them.
  struct SentFields {
    std::uint8_t tos = 0;      // IPv4's TOS (IP_TOS) or IPv6's traffic class (IPV6_TCLASS)
    bool dontFragment = true;  // IPv4: DF, unless IP_MTU_DISCOVER is IP_PMTUDISC_DONT
    bool flowLabels = true;    // IPv6: the kernel gives them flow labels (auto_flowlabels)
  };
  SentFields sentFields() const noexcept;

  // Releases the descriptor; every later operation fails with the closed error.
  void close() noexcept;
  bool isClosed() const noexcept { return fd_ < 0; }

  int fd() const noexcept { return fd_; }
  int family() const noexcept { return family_; }
  SocketAddress localAddress() const;
  SocketAddress remoteAddress() const;

 private:
  UdpSocket(int fd, int family) noexcept : fd_(fd), family_(family) {}
  std::string localText() const { return localAddress().text(); }
  // "LOCAL->REMOTE" of a connected socket.
  std::string connectionText() const;
  // Sends slots [from, size()); gives how many went, 0 when the first one failed.
  std::size_t sendBatchFrom(DatagramBatch& batch, std::size_t from);

  int fd_ = -1;
  int family_ = AF_UNSPEC;
  bool errorReportTaken_ = false;
};

// Whether errnum is an error that an ICMP message reported on a connected socket:
// pending until the next receive or send picks it up, it fails that call although
// nothing is wrong with the call itself. A receive fails with these for reports only;
// a send also for the local stack's own refusals (a datagram too large for its family,
// a route that prohibits), which sendMany tells apart.
bool isIcmpReport(int errnum) noexcept;

template <typename OnError>
void UdpSocket::sendEach(DatagramBatch& batch, OnError&& onError) {
  for (std::size_t next = 0; next < batch.size();) {
    next += sendBatchFrom(batch, next);
    if (next < batch.size()) {
      // The datagram at next failed; its own send gives its error.
      if (auto r =
              sendTo(batch.data(next), batch.length(next), batch.address(next), batch.local(next));
          r.err) {
        onError(next, r.err);
      }
      ++next;
    }
  }
}

}  // namespace platform
