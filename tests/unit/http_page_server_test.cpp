// The one-page HTTP server of the metrics endpoint: its answers, and its bounds
// against scrapers that never finish.
#include "platform/http_page_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"

namespace {

using platform::HttpPageServer;

const HttpPageServer::ErrorReport ignore = [](const platform::Error&) {};

// A TCP connection to the server, closed when it goes.
class Connection {
 public:
  explicit Connection(const platform::SocketAddress& to)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    connected_ = ::connect(fd_, to.data(), to.size()) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& text) const {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Everything until the server closes, or what came within the wait.
  std::string readAll() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the server has closed the connection (an orderly end, or a reset).
  bool closedByServer() const {
    char c = 0;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HttpPageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Error err;
    server = HttpPageServer::start(
        testsupport::ipv4("127.0.0.1", 0), "/metrics", "text/plain; version=0.0.4",
        [this] { return "page " + std::to_string(++served) + "\n"; }, ignore, err);
    ASSERT_TRUE(server) << err.text();
  }

  std::string ask(const std::string& request) const {
    Connection c(server->address());
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.readAll();
  }

  std::atomic<int> served{0};
  std::unique_ptr<HttpPageServer> server;
};

struct Exchange {
  const char* name;
  std::string request;
  const char* statusLine;
  const char* body;  // "" for none
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class HttpAnswerTest : public HttpPageServerTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(HttpAnswerTest, AnswersByMethodAndPath) {
  const std::string answer = ask(GetParam().request);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().statusLine) << answer;
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << answer;
  const std::string body = answer.substr(bodyAt + 4);
  EXPECT_EQ(body, GetParam().body);
  if (std::string(GetParam().statusLine) == "HTTP/1.1 200 OK") {
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpAnswerTest,
    ::testing::Values(
        Exchange{"Get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "page 1\n"},
        Exchange{"GetWithQuery", "GET /metrics?debug=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
                 "page 1\n"},
        Exchange{"BareNewlines", "GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK", "page 1\n"},
        Exchange{"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        Exchange{"OtherPath", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        Exchange{"OtherMethod", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
                 "method not allowed\n"},
        Exchange{"NotHttp", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
        Exchange{"EndlessHeader",
                 "GET /metrics HTTP/1.1\r\nX: " + std::string(HttpPageServer::kRequestBytes, 'a'),
                 "HTTP/1.1 431 Request Header Fields Too Large", "too large\n"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Connections that never finish a request cannot keep a scrape out: past the limit,
// each new connection pushes out the oldest.
TEST_F(HttpPageServerTest, IdleConnectionsGiveWayToNewOnes) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i < HttpPageServer::kConnections + 4; ++i) {
    idle.push_back(std::make_unique<Connection>(server->address()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2 == 1) {
      idle.back()->send("GET /metr");  // half a request, never finished
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = ask("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(idle.front()->closedByServer()) << "the oldest idle connection is still served";
}

// A client that sends more than the server reads, and reads the answer meanwhile:
// it gets the whole answer and then an orderly end, not a reset that throws away the
// end of the answer still on its way.
struct Overlong {
  const char* name;
  std::string head;       // the request's start; the rest is filler
  std::size_t pageBytes;  // the size of the page served
  const char* statusLine;
};

void PrintTo(const Overlong& o, std::ostream* os) { *os << o.name; }

class HttpOverlongRequestTest : public ::testing::TestWithParam<Overlong> {};

TEST_P(HttpOverlongRequestTest, GetsTheWholeAnswerAndAnOrderlyEnd) {
  constexpr std::size_t kRequestBytes = 1 << 20;
  const std::string page(GetParam().pageBytes, 'p');
  platform::Error err;
  const auto server = HttpPageServer::start(
      testsupport::ipv4("127.0.0.1", 0), "/metrics", "text/plain", [page] { return page; }, ignore,
      err);
  ASSERT_TRUE(server) << err.text();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  // A small send buffer, so that the request is still on its way when the answer is done.
  const int sendBuffer = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ASSERT_EQ(::connect(fd, server->address().data(), server->address().size()), 0);

  std::string request = GetParam().head;
  request.resize(kRequestBytes, 'x');
  std::size_t sent = 0;
  std::thread sender([&] {
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string answer;
  int endedWith = 0;  // 0: an orderly end
  char buf[65536];
  for (int reads = 0; reads < 100000; ++reads) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      endedWith = n == 0 ? 0 : errno;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  sender.join();
  ::close(fd);

  EXPECT_EQ(endedWith, 0) << std::strerror(endedWith);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().statusLine);
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  const std::size_t lengthAt = answer.find("Content-Length: ");
  ASSERT_NE(bodyAt, std::string::npos) << answer.size() << " bytes";
  ASSERT_NE(lengthAt, std::string::npos);
  EXPECT_EQ(answer.size() - bodyAt - 4, std::stoul(answer.substr(lengthAt + 16)));
  EXPECT_EQ(sent, request.size()) << "the server stopped taking the request";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpOverlongRequestTest,
    ::testing::Values(Overlong{"EndlessHeader", "GET /metrics HTTP/1.1\r\nX: ", 10,
                               "HTTP/1.1 431 Request Header Fields Too Large"},
                      Overlong{"LargePageThenMore", "GET /metrics HTTP/1.1\r\n\r\n", 1 << 20,
                               "HTTP/1.1 200 OK"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(HttpPageServerStartTest, AnAddressInUseIsAnError) {
  platform::Error err;
  auto first = HttpPageServer::start(
      testsupport::ipv4("127.0.0.1", 0), "/", "text/plain", [] { return std::string(); }, ignore,
      err);
  ASSERT_TRUE(first) << err.text();
  auto second = HttpPageServer::start(
      first->address(), "/", "text/plain", [] { return std::string(); }, ignore, err);
  EXPECT_FALSE(second);
  EXPECT_EQ(err.text(), "listen tcp " + first->address().text() + ": bind: Address already in use");
}

// Out of descriptors, the server cannot accept: it says so once while that lasts (not
// at every turn of its loop), goes on serving once descriptors are back, and says so
// again when the condition comes back.
TEST(HttpPageServerStartTest, AFailureThatLastsIsReportedOnceAndServingGoesOn) {
  std::mutex lock;
  std::vector<std::string> reports;
  platform::Error err;
  const auto server = HttpPageServer::start(
      testsupport::ipv4("127.0.0.1", 0), "/", "text/plain", [] { return std::string("p"); },
      [&](const platform::Error& e) {
        const std::lock_guard<std::mutex> hold(lock);
        reports.push_back(e.text());
      },
      err);
  ASSERT_TRUE(server) << err.text();
  const auto reported = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    return reports;
  };
  const auto fillDescriptors = [] {
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) {
      taken.push_back(fd);
    }
    return taken;
  };
  const auto release = [](std::vector<int>& taken) {
    for (int fd : taken) {
      ::close(fd);
    }
    taken.clear();
  };
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 64;  // this process alone: ctest runs each test in one of its own
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const std::string expected =
      "accept tcp " + server->address().text() + ": accept4: Too many open files";
  for (int round = 0; round < 2; ++round) {
    // The client's descriptor is taken before they run out; it connects after.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const timeval wait{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<int> taken = fillDescriptors();
    ASSERT_EQ(::connect(client, server->address().data(), server->address().size()), 0);
    // The server retries once a second; three seconds see it meet the same failure again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(reported(), std::vector<std::string>(static_cast<std::size_t>(round) + 1, expected));
    release(taken);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_NE(answer.find("\r\n\r\np"), std::string::npos) << "round " << round;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST(NumericEndpointTest, TakesAddressesNotNames) {
  platform::Error err;
  EXPECT_EQ(platform::parseNumericEndpoint("127.0.0.1:9100", err).text(), "127.0.0.1:9100");
  EXPECT_FALSE(err);
  EXPECT_EQ(platform::parseNumericEndpoint("[::1]:9100", err).text(), "[::1]:9100");
  EXPECT_FALSE(err);
  platform::parseNumericEndpoint("localhost:9100", err);
  EXPECT_TRUE(err);
  platform::parseNumericEndpoint("127.0.0.1", err);
  EXPECT_TRUE(err);
}

}  // namespace
