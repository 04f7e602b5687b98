#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "platform/socket_address.hpp"

namespace platform {

// "127.0.0.1:9100" or "[::1]:9100": a numeric address and port, no name lookup.
SocketAddress parseNumericEndpoint(std::string_view text, Error& err);

// A small HTTP/1.1 server of one page, on a thread of its own: GET (or HEAD) of path
// answers with what page() gives at that moment, anything else with 404 or 405. Each
// connection carries one request. After its answer the server ends its side and
// drops what the peer still sends until the peer closes too: a close with input
// unread would reset the connection and lose the answer's end.
//
// It cannot be made to stall anything but itself, nor to hold unbounded memory: it
// serves at most kConnections connections at once (a new one pushes out the oldest),
// reads at most kRequestBytes of a request, and drops a connection that is not done
// (answered, and closed by the peer) kConnectionSeconds after it was accepted.
class HttpPageServer {
 public:
  static constexpr std::size_t kConnections = 16;
  static constexpr std::size_t kRequestBytes = 8192;
  static constexpr int kConnectionSeconds = 5;
  // The most descriptors that serving takes at once besides the listening socket: its
  // connections, the one accepted before the oldest is pushed out, and a few for what
  // page() reads (a directory, a file).
  static constexpr std::size_t kDescriptors = kConnections + 1 + 2;

  // What the serving thread met ("accept tcp ADDRESS: CAUSE", "poll: CAUSE"), for the
  // caller to say: called on that thread, at most once a second.
  using ErrorReport = std::function<void(const Error&)>;

  // Listens on address (TCP) and starts serving; null with err on failure, whose text
  // reads "listen tcp ADDRESS: CAUSE". Failures while serving go to report.
  static std::unique_ptr<HttpPageServer> start(const SocketAddress& address, std::string path,
                                               std::string contentType,
                                               std::function<std::string()> page,
                                               ErrorReport report, Error& err);
  ~HttpPageServer();  // stops serving and waits for the thread
  HttpPageServer(const HttpPageServer&) = delete;
  HttpPageServer& operator=(const HttpPageServer&) = delete;

  // The address it listens on (its port, where the one asked for was 0).
  const SocketAddress& address() const noexcept { return address_; }

  // The answer to what a connection has sent so far (received: at most kRequestBytes),
  // or empty while its request is not complete. page is called only for a GET or HEAD
  // of path.
  static std::string answerTo(std::string_view received, std::string_view path,
                              std::string_view contentType,
                              const std::function<std::string()>& page);

 private:
  HttpPageServer(int listenFd, int stopFd, SocketAddress address, std::string path,
                 std::string contentType, std::function<std::string()> page, ErrorReport report);
  void serve();

  const int listenFd_;
  const int stopFd_;
  const SocketAddress address_;
  const std::string path_;
  const std::string contentType_;
  const std::function<std::string()> page_;
  const ErrorReport report_;
  std::thread thread_;
};

}  // namespace platform
