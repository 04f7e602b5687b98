// What netlink's route messages say (parseRouteMessages), as a dump's buffer or a
// notice comes: any bytes. Checked: every route read is of IPv4 or IPv6, its prefix
// within its family (an IPv4 one in IPv4-mapped form, so that it leads to IPv4
// destinations alone), leads to its own prefix, and reading the same bytes again gives
// the same routes.

#include <cstring>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/route_mtus.hpp"

namespace {

using platform::RouteMtu;

bool same(const RouteMtu& a, const RouteMtu& b) {
  return a.sameRoute(b) && a.mtu == b.mtu && a.removed == b.removed && a.replaced == b.replaced;
}

void check(const RouteMtu& r) {
  FUZZ_CHECK(r.family == AF_INET || r.family == AF_INET6);
  FUZZ_CHECK(r.prefixLength <= 128);
  if (r.family == AF_INET) {
    FUZZ_CHECK(r.prefixLength >= 96);
    FUZZ_CHECK(IN6_IS_ADDR_V4MAPPED(&r.prefix));
  }
  const bool ownFamily = (IN6_IS_ADDR_V4MAPPED(&r.prefix) != 0) == (r.family == AF_INET);
  FUZZ_CHECK(r.covers(r.prefix) == ownFamily);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<RouteMtu> first;
  std::vector<RouteMtu> second;
  bool doneFirst = false;
  bool doneSecond = false;
  const platform::Error a = platform::parseRouteMessages({data, size}, first, doneFirst);
  const platform::Error b = platform::parseRouteMessages({data, size}, second, doneSecond);
  FUZZ_CHECK(static_cast<bool>(a) == static_cast<bool>(b) && doneFirst == doneSecond);
  FUZZ_CHECK(first.size() == second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    check(first[i]);
    FUZZ_CHECK(same(first[i], second[i]));
  }
  return 0;
}
