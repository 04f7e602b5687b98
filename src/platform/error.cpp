#include "platform/error.hpp"

#include <cstring>

namespace platform {

std::string systemCause(std::string_view syscall, int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* message = strerror_r(errnum, buf, sizeof buf);
  std::string cause(syscall);
  cause += ": ";
  cause += message;
  return cause;
}

Error socketError(std::string_view op, std::string_view addresses, std::string_view cause) {
  std::string text;
  text.reserve(op.size() + addresses.size() + cause.size() + 7);
  text += op;
  text += " udp ";
  text += addresses;
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

}  // namespace platform
