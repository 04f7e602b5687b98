/*
 * Builds the texts of Error values: systemCause puts an errnum into words, and the functions given
 * a system call keep the number as the code too.
 */
#include "platform/error.hpp"

#include <cstring>

namespace platform {

std::string systemCause(std::string_view syscall, int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* message = strerror_r(errnum, buf, sizeof buf);
  std::string cause(syscall);
  cause += ": ";
  // Copied here because message may point into buf, which ends with this call.
  cause += message;
  return cause;
}

Error socketError(std::string_view op, std::string_view addresses, int code,
                  std::string_view cause) {
  std::string text;
  // 7 is " udp " (5) plus ": " (2), so the appends never reallocate.
  text.reserve(op.size() + addresses.size() + cause.size() + 7);
  text += op;
  text += " udp ";
  text += addresses;
  text += ": ";
  text += cause;
  return Error(code, std::move(text));
}

Error socketError(std::string_view op, std::string_view addresses, std::string_view syscall,
                  int errnum) {
  return socketError(op, addresses, errnum, systemCause(syscall, errnum));
}

Error systemError(std::string_view syscall, int errnum) {
  // Even errnum 0 gives a non-empty text, so the result always tests as an error.
  return Error(errnum, systemCause(syscall, errnum));
}

}  // namespace platform
