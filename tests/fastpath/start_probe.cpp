// Starts the fast path in the calling process's network namespace and says whether it
// started, or why not: for running with only some privileges.
#include <cstdio>
#include <string>

#include "fastpath/fast_path.hpp"

int main() {
  std::string why;
  const auto fast = fastpath::FastPath::start(&why);
  std::puts(fast ? "started" : why.c_str());
  return fast ? 0 : 1;
}
