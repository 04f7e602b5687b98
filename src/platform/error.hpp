#pragma once

#include <string>
#include <string_view>

namespace platform {

// The error value of a socket or resolver operation: empty on success, otherwise the
// whole text that a log line prints for "%v", such as
// "write udp [::]:1000->192.0.2.7:5353: sendto: Operation not permitted".
// Built only when something failed, so the success path allocates nothing.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const noexcept { return !text_.empty(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Causes, the part after the last ": " of an error text.
inline constexpr std::string_view kTimeoutCause = "i/o timeout";
inline constexpr std::string_view kClosedCause = "use of closed network connection";
inline constexpr std::string_view kNoSuchHostCause = "no such host";

// "recvfrom: Connection refused": the failed system call and the system's message.
std::string systemCause(std::string_view syscall, int errnum);

// "<op> udp <addresses>: <cause>", the form of every socket error text.
Error socketError(std::string_view op, std::string_view addresses, std::string_view cause);

}  // namespace platform
