#pragma once

#include <string>
#include <string_view>

namespace platform {

// The error value of a socket, resolver or loop operation: empty on success,
// otherwise the system's error number (0 where the cause is not a system error, such
// as a closed socket or an unknown host) and the whole text that a log line prints for
// "%v", such as "write udp [::]:1000->192.0.2.7:5353: sendto: Operation not permitted".
// Code decides on code(); only log lines use text(). Built only when something
// failed, so the success path allocates nothing.
class Error {
 public:
  Error() = default;
  Error(int code, std::string text) : code_(code), text_(std::move(text)) {}

  explicit operator bool() const noexcept { return !text_.empty(); }
  int code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }

 private:
  int code_ = 0;
  std::string text_;
};

// Causes, the part after the last ": " of an error text.
inline constexpr std::string_view kClosedCause = "use of closed network connection";
inline constexpr std::string_view kNoSuchHostCause = "no such host";

// "recvfrom: Connection refused": the failed system call and the system's message.
std::string systemCause(std::string_view syscall, int errnum);

// "<op> udp <addresses>: <cause>", the form of every socket error text.
Error socketError(std::string_view op, std::string_view addresses, int code,
                  std::string_view cause);
// The same, for a failed system call: its name and errnum give the cause.
Error socketError(std::string_view op, std::string_view addresses, std::string_view syscall,
                  int errnum);

// "epoll_wait: Bad file descriptor", for the event loop's and timers' own calls.
Error systemError(std::string_view syscall, int errnum);

}  // namespace platform
