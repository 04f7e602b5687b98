#include "platform/http_page_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/resolver.hpp"

namespace platform {

namespace {

using std::chrono::milliseconds;

struct Connection {
  int fd;
  TimePoint deadline;
  std::string request;
  std::string answer;  // empty until the request is complete
  std::size_t sent = 0;
  bool draining = false;  // the whole answer is sent; what the peer still sends is dropped
};

// What one turn of a draining connection reads at most, so that a peer that keeps
// sending cannot keep the other connections waiting.
constexpr std::size_t kDrainBytesPerTurn = std::size_t{64} << 10;

void closeConnection(Connection& c) { ::close(c.fd); }

std::string response(std::string_view status, std::string_view contentType,
                     std::string_view extraHeader, std::string_view body, bool withBody) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeader;
  out += "Connection: close\r\n\r\n";
  if (withBody) {
    out += body;
  }
  return out;
}

// One report per condition: a failure that lasts (out of descriptors, met again at
// every try) is reported when it starts, and again only after the call that failed has
// worked once (clear()). Different failures in a row are reported at most one a second.
class ConditionReport {
 public:
  explicit ConditionReport(const HttpPageServer::ErrorReport& report) : report_(report) {}
  void write(const Error& err) {
    const TimePoint now = BootClock::now();
    if (err.text() == condition_ || (written_ && now - last_ < std::chrono::seconds(1))) {
      return;
    }
    written_ = true;
    last_ = now;
    condition_ = err.text();
    report_(err);
  }
  void clear() { condition_.clear(); }

 private:
  const HttpPageServer::ErrorReport& report_;
  bool written_ = false;
  TimePoint last_{};
  std::string condition_;  // what was last written, while it lasts
};

}  // namespace

SocketAddress parseNumericEndpoint(std::string_view text, Error& err) {
  HostPort hp = splitHostPort(text, err);
  if (err) {
    return {};
  }
  std::string host = hp.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    return SocketAddress::ipv4(ntohl(a4.s_addr), hp.port);
  }
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    return SocketAddress::ipv6(a6, hp.port);
  }
  err = Error(EINVAL, "address " + std::string(text) + ": not a numeric address and port");
  return {};
}

std::unique_ptr<HttpPageServer> HttpPageServer::start(const SocketAddress& address,
                                                      std::string path, std::string contentType,
                                                      std::function<std::string()> page,
                                                      ErrorReport report, Error& err) {
  auto fail = [&](const char* syscall, int fd) -> std::unique_ptr<HttpPageServer> {
    err = Error(errno, "listen tcp " + address.text() + ": " + systemCause(syscall, errno));
    if (fd >= 0) {
      ::close(fd);
    }
    return nullptr;
  };
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail("socket", -1);
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", fd);
  }
  if (::bind(fd, address.data(), address.size()) != 0) {
    return fail("bind", fd);
  }
  // Room for a burst of connections while the thread is busy; each waits in the kernel.
  if (::listen(fd, 64) != 0) {
    return fail("listen", fd);
  }
  SocketAddress bound = address;
  socklen_t len = SocketAddress::capacity();
  if (::getsockname(fd, bound.data(), &len) != 0) {
    return fail("getsockname", fd);
  }
  bound.setSize(len);
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    return fail("eventfd", fd);
  }
  err = Error();
  std::unique_ptr<HttpPageServer> server(new HttpPageServer(fd, stopFd, bound, std::move(path),
                                                            std::move(contentType), std::move(page),
                                                            std::move(report)));
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

HttpPageServer::HttpPageServer(int listenFd, int stopFd, SocketAddress address, std::string path,
                               std::string contentType, std::function<std::string()> page,
                               ErrorReport report)
    : listenFd_(listenFd),
      stopFd_(stopFd),
      address_(address),
      path_(std::move(path)),
      contentType_(std::move(contentType)),
      page_(std::move(page)),
      report_(std::move(report)) {}

HttpPageServer::~HttpPageServer() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(stopFd_);
  ::close(listenFd_);
}

namespace {

// The answer to a complete request, by its first line.
std::string answerToRequest(std::string_view request, std::string_view path,
                            std::string_view contentType,
                            const std::function<std::string()>& page) {
  const std::string_view line = request.substr(0, request.find('\n'));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return response("400 Bad Request", kText, "", "bad request\n", true);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  if (target != path) {
    return response("404 Not Found", kText, "", "not found\n", true);
  }
  if (method != "GET" && method != "HEAD") {
    return response("405 Method Not Allowed", kText, "Allow: GET, HEAD\r\n", "method not allowed\n",
                    true);
  }
  return response("200 OK", contentType, "", page(), method == "GET");
}

// Reads what the peer sent; false when the connection is done for (closed, failed).
bool readRequest(Connection& c, std::string_view path, std::string_view contentType,
                 const std::function<std::string()>& page) {
  char buf[2048];
  for (;;) {
    const std::size_t room = HttpPageServer::kRequestBytes - c.request.size();
    const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (n == 0) {
      return false;  // gone before asking
    }
    c.request.append(buf, static_cast<std::size_t>(n));
    c.answer = HttpPageServer::answerTo(c.request, path, contentType, page);
    if (!c.answer.empty()) {
      return true;
    }
  }
}

// Sends what is left of the answer, then ends the server's side of the connection;
// false when it cannot be sent.
bool writeAnswer(Connection& c) {
  while (c.sent < c.answer.size()) {
    const ssize_t n =
        ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  // Not closed yet: closing with input unread makes the kernel reset the connection,
  // and throw away what of the answer is still on its way to the peer.
  c.draining = true;
  return ::shutdown(c.fd, SHUT_WR) == 0;
}

// Reads and drops what the peer still sends; false once it has closed its side, or
// the connection failed.
bool drainInput(Connection& c) {
  char buf[8192];
  for (std::size_t taken = 0; taken < kDrainBytesPerTurn;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (n == 0) {
      return false;
    }
    taken += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the connections that wait, as many as may be served at once: each one past
// the limit pushes out the oldest.
void acceptWaiting(int listenFd, const SocketAddress& address, std::deque<Connection>& connections,
                   ConditionReport& log, TimePoint& pausedUntil) {
  for (std::size_t i = 0; i < HttpPageServer::kConnections; ++i) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int cause = errno;
      if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR || cause == ECONNABORTED) {
        return;
      }
      log.write(
          Error(cause, "accept tcp " + address.text() + ": " + systemCause("accept4", cause)));
      // Out of descriptors or memory: the listening socket stays readable, so wait.
      pausedUntil = BootClock::now() + std::chrono::seconds(1);
      return;
    }
    log.clear();
    if (connections.size() == HttpPageServer::kConnections) {
      closeConnection(connections.front());
      connections.pop_front();
    }
    connections.push_back(
        {fd,
         BootClock::now() + std::chrono::seconds(HttpPageServer::kConnectionSeconds),
         {},
         {},
         0,
         false});
  }
}

}  // namespace

std::string HttpPageServer::answerTo(std::string_view received, std::string_view path,
                                     std::string_view contentType,
                                     const std::function<std::string()>& page) {
  if (received.find("\r\n\r\n") != std::string_view::npos ||
      received.find("\n\n") != std::string_view::npos) {
    return answerToRequest(received, path, contentType, page);
  }
  if (received.size() >= kRequestBytes) {
    constexpr std::string_view kText = "text/plain; charset=utf-8";
    return response("431 Request Header Fields Too Large", kText, "", "too large\n", true);
  }
  return {};
}

void HttpPageServer::serve() {
  std::deque<Connection> connections;  // oldest first
  std::vector<pollfd> polled;
  ConditionReport log(report_);
  TimePoint acceptPausedUntil{};  // accepting waits until then
  for (;;) {
    const TimePoint now = BootClock::now();
    const bool paused = now < acceptPausedUntil;
    // Connections past their time are dropped, answered or not, drained or not.
    std::erase_if(connections, [&](Connection& c) {
      if (now < c.deadline) {
        return false;
      }
      closeConnection(c);
      return true;
    });
    TimePoint wake = now + std::chrono::seconds(kConnectionSeconds);
    polled.clear();
    polled.push_back({stopFd_, POLLIN, 0});
    polled.push_back({paused ? -1 : listenFd_, POLLIN, 0});
    for (const Connection& c : connections) {
      const bool reading = c.answer.empty() || c.draining;
      polled.push_back({c.fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0});
      wake = std::min(wake, c.deadline);
    }
    if (paused) {
      wake = std::min(wake, acceptPausedUntil);
    }
    const auto waitMs = std::chrono::ceil<milliseconds>(wake - now).count();
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(waitMs, 0))) < 0) {
      if (errno != EINTR) {
        log.write(systemError("poll", errno));
      }
      continue;
    }
    if (polled[0].revents != 0) {
      break;
    }
    // Each connection in turn: its request in, its answer out, or the rest of its
    // input dropped.
    for (std::size_t i = 0, k = 2; i < connections.size(); ++k) {
      Connection& c = connections[i];
      const short events = polled[k].revents;
      bool keep = true;
      if (events != 0 && c.draining) {
        keep = drainInput(c);
      } else if (events != 0 && !c.answer.empty()) {
        keep = writeAnswer(c);
      } else if (events != 0) {
        keep = readRequest(c, path_, contentType_, page_);
        if (keep && !c.answer.empty()) {
          keep = writeAnswer(c);  // most answers go at once
        }
      }
      if (keep) {
        ++i;
      } else {
        closeConnection(c);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (polled[1].revents != 0) {
      acceptWaiting(listenFd_, address_, connections, log, acceptPausedUntil);
    }
  }
  for (Connection& c : connections) {
    closeConnection(c);
  }
}

}  // namespace platform
