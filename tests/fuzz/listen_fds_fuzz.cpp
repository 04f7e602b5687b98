// What the service manager says it passed: LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
// (ServiceManager::parsePassed), the input's three fields split at its first two NULs.
// The process reading them is 4242, and may have 20,000 descriptors open.
// Checked: descriptors are passed only to the process they name, as many as counted,
// numbered from 3 on, each with its name from LISTEN_FDNAMES in order (empty where the
// list is short), and never one past what the process may have open.

#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/service_manager.hpp"

namespace {

using platform::ServiceManager;

constexpr long kSelf = 4242;
constexpr long kOpenLimit = 20000;

std::string_view field(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view f = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return f;
}

bool isCount(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pid = field(rest);
  const std::string_view count = field(rest);
  const std::string_view names = rest;
  const std::vector<ServiceManager::Passed> passed =
      ServiceManager::parsePassed(pid, count, names, kSelf, kOpenLimit);
  if (passed.empty()) {
    return 0;
  }
  FUZZ_CHECK(isCount(pid) && std::stol(std::string(pid)) == kSelf);
  FUZZ_CHECK(isCount(count));
  const long n = std::stol(std::string(count));
  FUZZ_CHECK(n > 0 && static_cast<std::size_t>(n) >= passed.size());
  FUZZ_CHECK(static_cast<long>(passed.size()) == std::min(n, kOpenLimit - 3));
  std::string_view list = names;
  bool listed = !names.empty();
  for (std::size_t i = 0; i < passed.size(); ++i) {
    FUZZ_CHECK(passed[i].fd == 3 + static_cast<int>(i));
    FUZZ_CHECK(passed[i].name.find(':') == std::string::npos);
    const std::size_t colon = list.find(':');
    FUZZ_CHECK(passed[i].name == (listed ? list.substr(0, colon) : ""));
    listed = listed && colon != std::string_view::npos;
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
  }
  return 0;
}
