#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks what it holds:
# metadata, files, the maintainer scripts, that every version text is the project's,
# the generator's drop-in, the unit (systemd-analyze verify and security, with the
# drop-in too), the README's YAML, and that the installed binary relays as an
# unprivileged user with only CAP_NET_BIND_SERVICE.
#   package_test.sh SOURCE_DIR E2E_TEST_BINARY
# The package is built as the README says, for /usr, in a build of its own.
set -euo pipefail
source_dir=$1
e2e_tests=$2
prefix=/usr

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # the unprivileged relay must reach its binary
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

build_dir="$scratch/build"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DRELAY_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$prefix >/dev/null
cmake --build "$build_dir" -j"$(nproc)" >/dev/null
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/udp-relay_*.deb)

echo "== metadata"
dpkg-deb -I "$deb"
[[ $(dpkg-deb -f "$deb" Package) == udp-relay ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep 'libc6 (>=' >/dev/null || fail "Depends lacks libc6 (dpkg-shlibdeps)"
dpkg-deb -f "$deb" Description | grep 'UDP relay' >/dev/null || fail "description"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "maintainer"

echo "== maintainer scripts"
control="$scratch/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "no executable $script"
  sh -n "$control/$script" || fail "$script is no valid shell script"
done
[[ ! -e $control/preinst ]] || fail "a preinst, which nothing needs"
grep -q 'systemctl --system daemon-reload' "$control/postinst" || fail "postinst reloads no units"
grep -q "deb-systemd-helper enable 'udp-relay.socket'" "$control/postinst" ||
  fail "postinst does not enable the socket"
# An upgrade restarts the service alone: restarting the socket would stop the relay,
# and the service manager would drop every stored session with it.
grep -q "deb-systemd-invoke restart 'udp-relay.service'" "$control/postinst" ||
  fail "postinst does not restart the service on upgrade"
! grep -E 'restart.*udp-relay\.socket' "$control/postinst" || fail "postinst restarts the socket"
grep -q "deb-systemd-invoke stop 'udp-relay.socket' 'udp-relay.service'" "$control/prerm" ||
  fail "prerm does not stop the relay on removal"

echo "== one version"
version=$(dpkg-deb -f "$deb" Version)
cmake_version=$(sed -n 's/^project(udp-relay VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[[ $version == "$cmake_version" ]] || fail "package version $version, project version $cmake_version"
docs="$scratch/docs"
mkdir -p "$docs" && dpkg-deb -x "$deb" "$docs"
changelog_version=$(zcat "$docs$prefix/share/doc/udp-relay/changelog.gz" | sed -n '1s/^udp-relay (\(.*\)) .*/\1/p')
man_version=$(zcat "$docs$prefix/share/man/man8/udp-relay.8.gz" | sed -n 's/^\.TH .* "udp-relay \([^"]*\)".*/\1/p')
echo "package $version, changelog $changelog_version, manual page $man_version"
[[ $changelog_version == "$version" ]] || fail "the changelog says $changelog_version, the package $version"
[[ $man_version == "$version" ]] || fail "the manual page says $man_version, the package $version"
# A raised version reaches them all: a copy of the tree with another version,
# configured, its documents made.
raised="$scratch/raised"
mkdir -p "$raised"
cp -r "$source_dir"/{CMakeLists.txt,cmake,src,packaging,README.md} "$raised/"
sed -i 's/^project(udp-relay VERSION [0-9.]* /project(udp-relay VERSION 7.8.9 /' "$raised/CMakeLists.txt"
cmake -S "$raised" -B "$raised/build" -DBUILD_TESTING=OFF -DRELAY_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=$prefix >/dev/null
cmake --build "$raised/build" --target relay_docs >/dev/null
grep -q '^set(CPACK_PACKAGE_VERSION "7.8.9")' "$raised/build/CPackConfig.cmake" ||
  fail "a raised version does not reach the package"
zcat "$raised/build/changelog.gz" | head -n 1 | grep '^udp-relay (7\.8\.9) ' >/dev/null ||
  fail "a raised version does not reach the changelog"
zcat "$raised/build/udp-relay.8.gz" | grep '^\.TH .*"udp-relay 7\.8\.9"' >/dev/null ||
  fail "a raised version does not reach the manual page"

echo "== lintian"
# No error and no warning (lintian says so loudly when run as root, as here).
# lintian leaves a file of its ELF cache in TMPDIR on every run: the scratch takes it.
TMPDIR="$scratch" lintian --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2) ||
  fail "lintian finds errors or warnings"

echo "== contents"
root="$scratch/root"
dpkg -x "$deb" "$root"
binary="$root$prefix/bin/udp-relay"
unit="$root$prefix/lib/systemd/system/udp-relay.service"
[[ -x $binary ]] || fail "no executable at $prefix/bin/udp-relay"
[[ -f $unit ]] || fail "no unit at $prefix/lib/systemd/system/udp-relay.service"
for doc in README.md copyright changelog.gz udp-relay-limits.nft; do
  [[ -f $root$prefix/share/doc/udp-relay/$doc ]] || fail "no $doc"
done
[[ -f $root$prefix/share/man/man8/udp-relay.8.gz ]] || fail "no manual page"
grep -qx 'net.core.rmem_max = 8388608' "$root$prefix/lib/sysctl.d/60-udp-relay.conf" ||
  fail "no receive buffer limit in sysctl.d"
zcat "$root$prefix/share/man/man8/udp-relay.8.gz" | grep '^\.TH UDP-RELAY 8' >/dev/null || fail "manual page"
[[ $(dpkg-deb -f "$deb" Maintainer) != *@localhost* ]] || fail "maintainer on localhost"
grep -qx "ExecStart=$prefix/bin/udp-relay" "$unit" || fail "ExecStart does not name the installed binary"
for key in DynamicUser=yes CapabilityBoundingSet= NoNewPrivileges=yes Restart=on-failure \
  Requires=udp-relay.socket NotifyAccess=main; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done
grep -q '^FileDescriptorStoreMax=[1-9]' "$unit" || fail "unit has no descriptor store"
! grep -q '^AmbientCapabilities' "$unit" || fail "the socket-activated service keeps a capability"
[[ -f $root$prefix/lib/systemd/system/udp-relay.socket ]] || fail "no socket unit"

echo "== the generator: one listening socket per CPU"
generator="$root$prefix/lib/systemd/system-generators/udp-relay-sockets"
[[ -x $generator ]] || fail "no generator"
# As the service manager runs it: three directories, of which it writes the first.
gen="$scratch/generated"
mkdir -p "$gen/normal" "$gen/early" "$gen/late"
"$generator" "$gen/normal" "$gen/early" "$gen/late" || fail "the generator failed"
cpus=$(nproc)
dropin="$gen/normal/udp-relay.socket.d/50-workers.conf"
if ((cpus > 1)); then
  [[ -f $dropin ]] || fail "the generator wrote no drop-in for $cpus CPUs"
  cat "$dropin"
  [[ $(grep -cx 'ListenDatagram=1000' "$dropin") == "$cpus" ]] || fail "not $cpus sockets"
  # The shipped line first reset: else it would be one socket more.
  [[ $(grep -m1 '^ListenDatagram' "$dropin") == "ListenDatagram=" ]] || fail "the unit's socket is not reset"
  grep -qx 'ReusePort=yes' "$dropin" || fail "the sockets are no SO_REUSEPORT group"
  [[ -z $(find "$gen/early" "$gen/late" -mindepth 1) ]] || fail "the generator wrote elsewhere"
  # The units are checked below with it.
  mkdir -p "$root/etc/systemd/system/udp-relay.socket.d"
  cp "$dropin" "$root/etc/systemd/system/udp-relay.socket.d/"
else
  [[ ! -e $dropin ]] || fail "a drop-in for one CPU"
fi

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  out=$(systemd-analyze verify --recursive-errors=no --root="$root" udp-relay.service \
    udp-relay.socket 2>&1) ||
    fail "verify: $out"
  [[ -z $out ]] || fail "verify warns: $out"
  echo "== systemd-analyze security"
  report=$(systemd-analyze security --offline=yes --root="$root" udp-relay.service 2>&1) || true
  echo "$report" | tail -n 1
  score=$(echo "$report" | sed -n 's/.*Overall exposure level for udp-relay.service: \([0-9.]*\).*/\1/p')
  [[ -n $score ]] || fail "no exposure score: $report"
  # What is left is listed in the README ("Install and run as a service").
  awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "exposure $score is above 1.0"
else
  echo "== systemd-analyze not installed: unit checks skipped"
fi

echo "== the README's YAML parses"
# The Kubernetes example and the Prometheus configuration: syntax only.
python3 - "$source_dir/README.md" <<'PY' || fail "the README's YAML does not parse"
import re, sys, yaml
text = open(sys.argv[1]).read()
blocks = re.findall(r"^```yaml\n(.*?)^```", text, re.S | re.M)
assert blocks, "no yaml block"
for block in blocks:
    docs = [d for d in yaml.safe_load_all(block) if d is not None]
    assert docs, block
    print(len(docs), "YAML documents:", ", ".join(str(d.get("kind", list(d)[0])) for d in docs))
PY

echo "== the installed binary, unprivileged"
RELAY_INSTALLED_BINARY="$binary" "$e2e_tests" --gtest_filter='InstalledRelayTest.*' \
  --gtest_also_run_disabled_tests
echo "package test passed"
