// Starts the fast path in the calling process's network namespace and says whether it
// started, or why not: for running with only some privileges.
#include <cstdio>

#include "fastpath/fast_path.hpp"
#include "platform/error.hpp"

int main() {
  platform::Error why;
  const auto fast = fastpath::FastPath::start(why);
  std::puts(fast ? "started" : why.text().c_str());
  return fast ? 0 : 1;
}
