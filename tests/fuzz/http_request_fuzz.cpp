// The metrics endpoint's request reader: what a peer sends, cut into reads, until the
// server has its answer. The first byte sets the size of the reads; the rest is sent.
// Checked: an answer comes exactly when a request is complete or too large; it is one
// of the server's, whole, its length right; the page is made only for GET or HEAD of
// the page's path; nothing is read past what was received.

#include <memory>
#include <string>

#include "fuzz/fuzz.hpp"
#include "platform/http_page_server.hpp"

namespace {

using platform::HttpPageServer;

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kPage = "relay_sessions 3\n";

bool complete(std::string_view received) {
  return received.find("\r\n\r\n") != std::string_view::npos ||
         received.find("\n\n") != std::string_view::npos;
}

void checkAnswer(std::string_view request, std::string_view answer, int pagesMade) {
  FUZZ_CHECK(answer.substr(0, 9) == "HTTP/1.1 ");
  const std::string_view status = answer.substr(9, 3);
  FUZZ_CHECK(status == "200" || status == "400" || status == "404" || status == "405" ||
             status == "431");
  const std::size_t headEnd = answer.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string_view::npos);
  const std::string_view head = answer.substr(0, headEnd + 2);
  const std::string_view body = answer.substr(headEnd + 4);
  const std::size_t at = head.find("\r\nContent-Length: ");
  FUZZ_CHECK(at != std::string_view::npos);
  const std::string_view rest = head.substr(at + 18);
  const std::string length(rest.substr(0, rest.find('\r')));
  FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string_view::npos);

  const std::string_view line = request.substr(0, request.find('\n'));
  const bool isHead = line.substr(0, 5) == "HEAD ";
  FUZZ_CHECK(pagesMade == (status == "200" ? 1 : 0));
  if (status == "200") {
    // Only the page's path, with or without a query, and only to GET or HEAD.
    FUZZ_CHECK(line.substr(0, 4) == "GET " || isHead);
    const std::string_view target = line.substr(line.find(' ') + 1);
    FUZZ_CHECK(target.substr(0, kPath.size()) == kPath);
    FUZZ_CHECK(target[kPath.size()] == ' ' || target[kPath.size()] == '?');
    FUZZ_CHECK(length == std::to_string(kPage.size()));
    FUZZ_CHECK(body == (isHead ? "" : kPage));
  } else {
    FUZZ_CHECK(length == std::to_string(body.size()));
    FUZZ_CHECK((status == "431") == !complete(request));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t readSize = 1 + std::size_t{input.next<std::uint8_t>()} * 9;  // 1 to 2296
  std::string_view sent = input.rest();
  std::string received;
  std::string answer;
  int pagesMade = 0;
  const auto page = [&pagesMade] {
    ++pagesMade;
    return std::string(kPage);
  };
  while (answer.empty() && !sent.empty()) {
    const std::size_t n =
        std::min({readSize, sent.size(), HttpPageServer::kRequestBytes - received.size()});
    received.append(sent.substr(0, n));
    sent.remove_prefix(n);
    // A buffer of exactly what was received: a read past it is caught.
    const std::unique_ptr<char[]> copy(new char[received.size()]);
    std::memcpy(copy.get(), received.data(), received.size());
    answer = HttpPageServer::answerTo(std::string_view(copy.get(), received.size()), kPath,
                                      "text/plain; version=0.0.4", page);
    if (answer.empty()) {
      FUZZ_CHECK(!complete(received) && received.size() < HttpPageServer::kRequestBytes);
      FUZZ_CHECK(pagesMade == 0);
    }
  }
  if (!answer.empty()) {
    checkAnswer(received, answer, pagesMade);
  }
  return 0;
}
