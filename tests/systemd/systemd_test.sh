#!/usr/bin/env bash
# systemd_test.sh SOURCE_DIR: the Debian package under a real systemd, booted as PID 1
# of a PID and mount namespace of its own, inside the relay namespace of a test
# network. Its root is an overlay of / whose upper layer is a tmpfs of that mount
# namespace, with fresh tmpfs on /tmp, /var/tmp and /run: systemd-tmpfiles, dpkg and
# the journal write there, and the machine is left as it was.
#
# Checks: the socket-activated service starts as a dynamic user and relays both ways;
# systemctl restart, kill -9 (Restart=on-failure) and a package upgrade each keep
# every session (same upstream port; datagrams of clients and of the upstream sent
# while the relay is down are delivered, once), and so does an ICMP error report on
# a stored socket; an upgrade from the previous version (sessions stored one by one
# under names) keeps them too; at scale (RELAY_SCALE_SESSIONS, 3,000 by default), a
# restart, kill -9 and an upgrade keep every session, with PID 1's CPU time per session
# and the time to the first relayed datagram printed; sessions still expire; with the
# descriptor store full the relay relays on and says so once; its lines reach the
# journal; the units verify and the service's exposure is at most 1.0; the metrics
# endpoint answers inside the unit's sandbox and counts the sessions it restored.
# Upgrades are `dpkg -i` alone: the maintainer scripts reload the units and restart the
# relay, which leaves no unit changed on disk and runs the new binary. The generator
# gives the socket unit one socket per CPU: the relay runs that many workers, and the
# session checks run with them all; a short load through the installed relay and
# through the same binary run directly prints their rates and the ratio; so does the
# new-session rate of the unit as shipped (with the store) against the same unit with
# the store turned off and against the binary run directly, with PID 1's CPU time per
# session opened.
set -euo pipefail
src=$(cd "${1:?usage: systemd_test.sh SOURCE_DIR}" && pwd)
here="$src/tests/systemd"
name="sd$$"
net="$src/tests/support/test-network"
scratch=$(mktemp -d /var/tmp/udp-relay-systemd.XXXXXX)
pid1="" boot="" echo_pid="" direct_pid=""

fail() {
  echo "FAIL: $*" >&2
  if [[ -n $pid1 ]]; then
    nsenter -t "$pid1" -m -p -r -w -n systemctl status --no-pager udp-relay.socket udp-relay.service >&2
    nsenter -t "$pid1" -m -p -r -w -n journalctl --no-pager -n 40 >&2
  fi
  exit 1
}
cleanup() {
  set +e
  [[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null
  [[ -n $direct_pid ]] && kill "$direct_pid" 2>/dev/null
  if [[ -n $pid1 ]] && kill -0 "$pid1" 2>/dev/null; then
    kill -TERM "$pid1"  # systemd as PID 1 of its namespace
    for _ in $(seq 50); do kill -0 "$pid1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid1" 2>/dev/null
  fi
  [[ -n $boot ]] && kill -KILL "$boot" 2>/dev/null
  wait 2>/dev/null
  "$net" down "$name"
  rm -rf "$scratch"
}
trap cleanup EXIT
"$net" sweep sd  # leftovers of a crashed run of this test

scale=${RELAY_SCALE_SESSIONS:-3000}
store_max=$((scale + 10))
echo "== building the package (store of $store_max sessions, 6 s timeout, 2 s sweep, the upstream allowed, metrics on)"
build_package() {  # build_package SOURCE BUILD_DIR [CMAKE_OPTION...]
  cmake -S "$1" -B "$2" "${@:3}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DRELAY_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr -DRELAY_UPSTREAM_HOST=upstream.sd \
    -DRELAY_TIMEOUT_SECONDS=6 -DRELAY_CLEANUP_INTERVAL_SECONDS=2 \
    -DRELAY_SESSION_STORE_MAX="$store_max" \
    -DRELAY_SERVICE_IP_ALLOW="10.77.2.2 localhost" -DRELAY_METRICS_ADDRESS=127.0.0.1:9100 \
    >/dev/null
  cmake --build "$2" -j"$(nproc)" >/dev/null
  (cd "$2" && cpack -G DEB >/dev/null)
}
build_package "$src" "$scratch/build"
cp "$scratch"/build/udp-relay_*.deb "$scratch/first.deb"
# The previous version, as committed, for the upgrade that moves its stored sessions.
mkdir -p "$scratch/previous"
git -C "$src" archive HEAD | tar -x -C "$scratch/previous"
build_package "$scratch/previous" "$scratch/previous-build"
cp "$scratch"/previous-build/udp-relay_*.deb "$scratch/previous.deb"
# The upgrade: the package built again.
(cd "$scratch/build" && cpack -G DEB >/dev/null)
cp "$scratch"/build/udp-relay_*.deb "$scratch/second.deb"
# The same with the kernel's fast path (RELAY_FAST_PATH=ON), for its drop-in.
build_package "$src" "$scratch/fast-build" -DRELAY_FAST_PATH=ON
cp "$scratch"/fast-build/udp-relay_*.deb "$scratch/fast.deb"
# The benchmark's load generator and echo upstream, for the load at the end.
g++ -O2 -std=c++20 -I"$src/bench" "$src/bench/loadgen.cpp" -o "$scratch/loadgen" &
g++ -O2 -std=c++20 -I"$src/bench" "$src/bench/echo_server.cpp" -o "$scratch/bench-echo" -pthread
wait $!

echo "== network and systemd"
"$net" up "$name"
mkdir -p "$scratch/ns"
ip netns exec "${name}r" unshare --pid --fork --mount --propagation private sh -c "
  set -e
  s=$scratch/ns
  mount -t tmpfs tmpfs \$s
  mkdir \$s/upper \$s/work \$s/root
  mount -t overlay overlay -o lowerdir=/,upperdir=\$s/upper,workdir=\$s/work \$s/root
  mount -t proc proc \$s/root/proc
  mount --rbind /sys \$s/root/sys
  mount --rbind /dev \$s/root/dev
  for d in tmp var/tmp run; do mount -t tmpfs tmpfs \$s/root/\$d; done
  echo '10.77.2.2 upstream.sd' >> \$s/root/etc/hosts
  # pivot_root, not chroot: the kernel refuses new user namespaces (PrivateUsers=)
  # to a chrooted process.
  mkdir -p \$s/root/.old-root
  cd \$s/root
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  exec /lib/systemd/systemd --system --unit=basic.target
" >"$scratch/systemd.log" 2>&1 &
boot=$!  # unshare, whose one child becomes systemd (its own children share its name)
for _ in $(seq 100); do
  pid1=$(pgrep -P "$boot" || true)
  [[ -n $pid1 && $(cat "/proc/$pid1/comm" 2>/dev/null) == systemd ]] && break
  pid1=""
  sleep 0.1
done
[[ -n $pid1 ]] || fail "systemd did not start: $(cat "$scratch/systemd.log")"
inside() { nsenter -t "$pid1" -m -p -r -w -n "$@"; }
for _ in $(seq 100); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.2
done
[[ $state == running || $state == degraded ]] || fail "systemd is $state"
inside systemctl start systemd-journald.socket systemd-journald.service
# A booted system starts services from maintainer scripts: this machine's policy-rc.d
# (a container's "start nothing") is no part of it.
inside rm -f /usr/sbin/policy-rc.d

echo "== install and start"
cp "$scratch/first.deb" "$scratch/second.deb" "$scratch/previous.deb" "$scratch/fast.deb" \
  "/proc/$pid1/root/tmp/"
inside dpkg -i /tmp/previous.deb >/dev/null
# This machine's hard limit of open files is 20,000: the test asks no more than that.
inside mkdir -p /etc/systemd/system/udp-relay.service.d
printf '[Service]\nLimitNOFILE=20000\n' >"/proc/$pid1/root/etc/systemd/system/udp-relay.service.d/machine.conf"
inside systemctl daemon-reload
inside systemctl enable --now udp-relay.socket >/dev/null 2>&1

echo "== units"
out=$(inside systemd-analyze verify udp-relay.service udp-relay.socket 2>&1) || fail "verify: $out"
score=$(inside systemd-analyze security udp-relay.service 2>&1 | tail -n 1)
echo "$score"
score=${score##*: }; score=${score%% *}
awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "exposure $score is above 1.0"

ip netns exec "${name}u" python3 "$here/peers.py" echo "$scratch/upstream.log" &
echo_pid=$!
sleep 0.3
clients() { ip netns exec "${name}c" python3 "$here/peers.py" clients "$@"; }
# The upstream ports that carried phase $1 of clients 0..2, one per line.
ports_of() { grep " $1-" "$scratch/upstream.log" | sort -k2 | awk '{print $1}'; }
expect_all() {  # expect_all OUTPUT PAYLOAD...: each client got each payload exactly once
  local out=$1; shift
  for i in 0 1 2; do
    for p in "$@"; do
      n=$(grep -cx "$i $p-$i" <<<"$out" || true)
      [[ $n == 1 ]] || fail "client $i got '$p-$i' $n times: $out"
    done
  done
}
main_pid() { inside systemctl show -p MainPID --value udp-relay.service; }
# What a user does to upgrade: dpkg -i, nothing else. The units are loaded, the relay
# restarted and running the installed binary.
upgrade_to() {  # upgrade_to DEB
  local old new out
  old=$(main_pid)
  out=$(inside dpkg -i "$1" 2>&1) || fail "dpkg -i $1: $out"
  ! grep -i 'changed on disk' <<<"$out" || fail "dpkg -i warns: $out"
  for unit in udp-relay.service udp-relay.socket; do
    [[ $(inside systemctl show -p NeedDaemonReload --value "$unit") == no ]] ||
      fail "$unit changed on disk after dpkg -i"
  done
  new=$(main_pid)
  [[ $new != 0 && $new != "$old" ]] || fail "dpkg -i did not restart the relay ($old, $new)"
  out=$(inside readlink "/proc/$new/exe")
  [[ $out == /usr/bin/udp-relay ]] || fail "the relay runs $out, not the installed binary"
}
# upgrade_keeping FIRST COUNT DEB: the upgrade, while the clients on ports FIRST.. keep
# their sessions active. The old relay runs on through dpkg's unpacking and is restarted
# only at its end; on a loaded machine that takes longer than the 6 s Timeout, which
# would end the sessions that the test then finds again.
upgrade_keeping() {
  local keeper
  ip netns exec "${name}c" python3 "$here/peers.py" keep "$1" "$2" &
  keeper=$!  # ip netns exec execs python3
  upgrade_to "$3"
  kill "$keeper"
  wait "$keeper" 2>/dev/null || true
}
# The relay's workers: the port-1000 sockets that it holds (the manager holds them too).
workers() {
  inside ss -Hulpn 'sport = :1000' | grep -c "\"udp-relay\",pid=$(main_pid)," || true
}

echo "== the previous version's sessions survive the upgrade to this one"
out=$(clients first 5001 3 5)
expect_all "$out" first
before=$(ports_of first)
[[ $(wc -l <<<"$before") == 3 ]] || fail "upstream saw $(cat "$scratch/upstream.log")"
upgrade_keeping 5001 3 /tmp/first.deb
out=$(clients migrated 5001 3 5)
expect_all "$out" migrated
[[ $(ports_of migrated) == "$before" ]] || fail "new upstream ports after the upgrade from the previous version"
# Taken up once: the old names leave the store, and the next restart finds them in the queue.
sleep 1
out=$(inside systemctl restart udp-relay.service 2>&1) || fail "restart: $out"
[[ -z $out ]] || fail "systemctl restart after the upgrade says: $out"
out=$(clients remigrated 5001 3 5)
expect_all "$out" remigrated
[[ $(ports_of remigrated) == "$before" ]] || fail "the moved sessions did not survive the next restart"
# The running socket unit kept the one socket it had; started again, it has one per CPU.
echo "workers after the upgrade from the previous version: $(workers)"

echo "== the first datagrams came before the relay: one session per client, kept"
# The socket unit started afresh (a reboot, systemctl restart udp-relay.socket): what
# the clients send before the relay has steered the group waits where the kernel's own
# hash put it; the first datagram starts the relay. Each client must still have one
# session, the same through a restart and a kill -9.
inside systemctl stop udp-relay.service udp-relay.socket
inside systemctl start udp-relay.socket
early=50
expect_each() {  # expect_each OUTPUT PAYLOAD: each of the $early clients got it once
  local i n
  for ((i = 0; i < early; i++)); do
    n=$(grep -cx "$i $2-$i" <<<"$1" || true)
    [[ $n == 1 ]] || fail "client $i got '$2-$i' $n times"
  done
}
out=$(clients early 6001 "$early" 10)
expect_each "$out" early
eports=$(ports_of early)
[[ $(sort -u <<<"$eports" | wc -l) == "$early" ]] || fail "$early clients, $(sort -u <<<"$eports" | wc -l) upstream ports"
for phase in eagain erestart ekill; do
  case $phase in
    erestart) inside systemctl restart udp-relay.service ;;
    ekill) old=$(main_pid); inside kill -9 "$old"; sleep 0.5 ;;
  esac
  out=$(clients "$phase" 6001 "$early" 20)
  expect_each "$out" "$phase"
  [[ $(ports_of "$phase") == "$eports" ]] || fail "$phase: a client's datagrams reached the upstream from another port"
done

echo "== one worker per CPU"
cpus=$(inside nproc)
inside systemctl stop udp-relay.service udp-relay.socket
inside systemctl start udp-relay.socket
out=$(clients fresh 5001 3 5)
expect_all "$out" fresh
n=$(workers)
echo "workers: $n, CPUs: $cpus, threads: $(inside ls "/proc/$(main_pid)/task" | wc -l)"
[[ $n == "$cpus" ]] || fail "the relay runs $n workers on $cpus CPUs"
# From here on every session check runs across them all: each restored session must be
# on the worker that its client's datagrams reach, or the client gets a new upstream port.
before=$(ports_of fresh)
[[ $(wc -l <<<"$before") == 3 ]] || fail "upstream saw $(grep ' fresh-' "$scratch/upstream.log")"

echo "== relays, as a dynamic user in a user namespace of its own, on io_uring"
uid=$(inside awk '/^Uid:/ {print $2}' "/proc/$(main_pid)/status" 2>/dev/null || echo "?")
[[ $uid != 0 && $uid != "?" ]] || fail "the relay runs as uid $uid"
# The unit's system-call filter (@system-service, whose @aio has the io_uring calls)
# leaves it its io_uring path, where this kernel has io_uring on: it would fall back
# to epoll silently, so only its descriptors tell.
if [[ $(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null || echo 0) == 0 ]]; then
  rings=$(inside ls -l "/proc/$(main_pid)/fd" | grep -c 'io_uring' || true)
  [[ $rings -gt 0 ]] || fail "the relay runs on epoll under the unit: io_uring refused"
fi
map=$(inside cat "/proc/$(main_pid)/uid_map" | awk '{print $1, $2, $3}')
[[ $map != "0 0 4294967295" && -n $map ]] || fail "the relay shares the host's users ($map)"

echo "== systemctl restart keeps every session"
inside systemctl restart udp-relay.service
out=$(clients restarted 5001 3 5)
expect_all "$out" restarted
[[ $(ports_of restarted) == "$before" ]] || fail "new upstream ports after restart"
# The metrics endpoint works inside the unit's sandbox, and counts what was restored.
metric() { inside curl -sf --max-time 10 http://127.0.0.1:9100/metrics | awk -v m="$1" '$1 == m {print $2}'; }
[[ $(metric udp_relay_sessions_restored_total) == 3 ]] ||
  fail "metrics under systemd: restored $(metric udp_relay_sessions_restored_total), not 3"
[[ $(metric udp_relay_sessions_open) == 3 ]] || fail "metrics: $(metric udp_relay_sessions_open) open"

echo "== kill -9: restarted by the manager, with what came meanwhile"
out=$(clients later 5001 3 5)  # the upstream answers again in 2 s
expect_all "$out" later
old=$(main_pid)
inside kill -9 "$old"
sleep 0.5
# While the relay is down: the clients send, and the upstream's answers arrive.
out=$(clients down 5001 3 20 upstream)
expect_all "$out" down upstream
[[ $(main_pid) != "$old" ]] || fail "the relay was not restarted"
[[ $(ports_of down) == "$before" ]] || fail "new upstream ports after kill -9"

echo "== an ICMP error report drops no session from the store"
# The upstream's port closed for a moment: each session's socket gets a "port
# unreachable" report, which the service manager sees as an error on a stored socket.
kill "$echo_pid"; wait "$echo_pid" 2>/dev/null || true
clients unreachable 5001 3 1 >/dev/null
sleep 1
ip netns exec "${name}u" python3 "$here/peers.py" echo "$scratch/upstream.log" &
echo_pid=$!
sleep 0.3
inside systemctl restart udp-relay.service
out=$(clients reported 5001 3 5)
expect_all "$out" reported
[[ $(ports_of reported) == "$before" ]] || fail "a session fell out of the store after an ICMP report"

echo "== package upgrade: dpkg -i alone"
upgrade_keeping 5001 3 /tmp/second.deb
[[ $(workers) == "$cpus" ]] || fail "after the upgrade the relay runs $(workers) workers"
out=$(clients upgraded 5001 3 5)
expect_all "$out" upgraded
[[ $(ports_of upgraded) == "$before" ]] || fail "new upstream ports after the upgrade"

echo "== scale: $scale sessions kept by restart, kill -9 and upgrade"
cpu1() { awk '{print $14 + $15}' "/proc/$pid1/stat"; }  # PID 1's CPU time, in ticks
ticks=$(getconf CLK_TCK)
per_session() { awk -v d="$1" -v t="$ticks" -v n="$2" 'BEGIN { printf "%.4f", d * 1000 / t / n }'; }
scale_clients() { ip netns exec "${name}c" python3 "$here/peers.py" scale "$@"; }
# The upstream ports of phase $1's clients, in the clients' order.
scale_ports() {
  grep " $1-" "$scratch/upstream.log" | awk '{split($2, a, "-"); print a[2], $1}' | sort -n |
    awk '{print $2}'
}
c0=$(cpu1)
read -r n t <<<"$(scale_clients sopen 20000 "$scale" 60)"
c1=$(cpu1)
[[ $n == "$scale" ]] || fail "scale: $n of $scale answered"
sbefore=$(scale_ports sopen)
[[ $(sort -u <<<"$sbefore" | wc -l) == "$scale" ]] || fail "scale: upstream saw $(wc -l <<<"$sbefore") ports"
echo "PID 1 CPU per session opened, at $scale stored: $(per_session $((c1 - c0)) "$scale") ms"
inside systemctl restart udp-relay.service
read -r n t <<<"$(scale_clients srestart 20000 "$scale" 60)"
[[ $n == "$scale" ]] ||
  fail "scale: after restart $n of $scale answered; the upstream saw $(grep -c " srestart-" "$scratch/upstream.log")"
[[ $(scale_ports srestart) == "$sbefore" ]] || fail "scale: new upstream ports after restart"
echo "first relayed datagram ${t} s after the restarted relay was started, $scale sessions restored"
scale_clients slater 20000 "$scale" 60 upstream >"$scratch/slater" &
later_pid=$!
sleep 1.5  # the echoes are back; the upstream answers each 2 s after it
old=$(main_pid)
inside kill -9 "$old"
wait "$later_pid"
read -r n t <"$scratch/slater"
[[ $n == "$scale" ]] || fail "scale: after kill -9 $n of $scale got their echo and the upstream's answer"
[[ $(main_pid) != "$old" ]] || fail "the relay was not restarted"
[[ $(scale_ports slater) == "$sbefore" ]] || fail "scale: new upstream ports after kill -9"
upgrade_keeping 20000 "$scale" /tmp/second.deb
read -r n t <<<"$(scale_clients supgraded 20000 "$scale" 60)"
[[ $n == "$scale" ]] || fail "scale: after the upgrade $n of $scale answered"
[[ $(scale_ports supgraded) == "$sbefore" ]] || fail "scale: new upstream ports after the upgrade"

echo "== sessions still expire"
c2=$(cpu1)
sleep 9  # Timeout 6 s, sweep every 2 s
c3=$(cpu1)
# A loaded machine may sweep late: the check waits until the relay has none open.
for _ in $(seq 120); do [[ $(metric udp_relay_sessions_open) == 0 ]] && break; sleep 0.5; done
echo "PID 1 CPU per session ended, $scale ending: $(per_session $((c3 - c2)) "$scale") ms"
out=$(clients expired 5001 3 5)
expect_all "$out" expired
for p in $(ports_of expired); do
  grep -qx "$p" <<<"$before" && fail "a session outlived its timeout"
done

echo "== the store full: relays on, says so once"
read -r n t <<<"$(scale_clients many 40000 $((store_max + 10)) 60)"
[[ $n == $((store_max + 10)) ]] || fail "with the store full, $n of $((store_max + 10)) answered"
sleep 0.5
journal=$(inside journalctl -u udp-relay.service --no-pager -o cat)
n=$(grep -c "Session store error: the store keeps at most $store_max sessions: sessions opened from now on end with a restart" <<<"$journal" || true)
[[ $n == 1 ]] || fail "the full store was said $n times: $journal"

echo "== load: the installed relay against the same binary run directly"
# The benchmark's 100-client echo case (64 B, one datagram in flight each), against its
# echo upstream; each relay started afresh. Figures only: no timing is asserted.
kill "$echo_pid"; wait "$echo_pid" 2>/dev/null || true
ip netns exec "${name}u" "$scratch/bench-echo" &
echo_pid=$!
load() {
  ip netns exec "${name}c" "$scratch/loadgen" --target 10.77.1.1:1000 --mode throughput \
    --clients 100 --inflight 1 --size 64 --seconds 3 | tr ' ' '\n' | sed -n 's/^rate=//p'
}
inside systemctl stop udp-relay.service udp-relay.socket
echo "10.77.2.2 upstream.sd" >>"/etc/netns/${name}r/hosts"
ip netns exec "${name}r" "/proc/$pid1/root/usr/bin/udp-relay" &
direct_pid=$!
for _ in $(seq 50); do
  ip netns exec "${name}r" ss -Hulpn 'sport = :1000' | grep "pid=$direct_pid," >/dev/null && break
  sleep 0.1
done
direct=$(load)
kill "$direct_pid"; wait "$direct_pid" 2>/dev/null || true
direct_pid=""
inside systemctl start udp-relay.socket
clients warm 5001 3 5 >/dev/null  # the first datagram starts the service
[[ $(workers) == "$cpus" ]] || fail "under load the relay runs $(workers) workers"
installed=$(load)
[[ -n $direct && -n $installed ]] || fail "no rate: direct '$direct', installed '$installed'"
awk -v i="$installed" -v d="$direct" -v c="$cpus" 'BEGIN {
  printf "echoes/s, 100 clients: installed %.0f, direct %.0f, ratio %.2f (%d workers)\n", i, d, i / d, c }'

newcount=${RELAY_RATE_SESSIONS:-$((scale < 5000 ? scale : 5000))}  # within the store: $store_max sessions
echo "== load: new sessions/s, $newcount new clients: the unit with its store, the unit without it, the binary run directly"
# bench/run's new-session case: that many clients, each one datagram, at most 32
# unanswered at once; the rate is the answers over the time from the first send to the
# last answer. Each relay is started afresh for its run, so that no session of a run is
# left for the next: the direct relay is a new process, and the service is stopped with
# its socket unit after each run, which empties the store (checked below: the warm-up
# finds nothing to restore). The unit without the store is the unit as shipped with
# NOTIFY_SOCKET unset (a drop-in), so that it differs from the other in the store
# alone; the direct run has neither the service manager nor the unit's sandbox.
# Figures only: no timing is asserted.
sessions_rate() {  # prints "RATE ANSWERED BAD"
  ip netns exec "${name}c" "$scratch/loadgen" --target 10.77.1.1:1000 --mode sessions \
    --clients "$newcount" --inflight 32 --wait 10 | tr ' ' '\n' | awk -F= '
      { v[$1] = $2 }
      END { span = (v["tlast"] - v["t0"]) / 1e9; r = 0
            if (span > 0) r = v["answered"] / span
            printf "%.0f %d %d\n", r, v["answered"], v["corrupted"] + v["misdelivered"] }'
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
unit_rate() {  # LABEL STORED(yes|no): one run through the unit; prints "RATE ANSWERED TICKS"
  inside systemctl start udp-relay.socket
  clients warm 5001 3 5 >/dev/null  # the first datagram starts the service
  local main notify=no
  main=$(inside systemctl show -P MainPID udp-relay.service)
  inside cat "/proc/$main/environ" | tr '\0' '\n' | grep '^NOTIFY_SOCKET=' >/dev/null && notify=yes
  [[ $notify == "$2" ]] || fail "$1: NOTIFY_SOCKET set: $notify"
  [[ $(metric udp_relay_sessions_restored_total) == 0 && $(metric udp_relay_sessions_open) == 3 ]] ||
    fail "$1: the store kept sessions of an earlier run: restored $(metric udp_relay_sessions_restored_total), open $(metric udp_relay_sessions_open)"
  local c0 c1 rate n bad
  c0=$(cpu1)
  read -r rate n bad <<<"$(sessions_rate)"
  c1=$(cpu1)
  [[ ${n:-0} -gt 0 && $bad == 0 ]] || fail "new sessions, $1: ${n:-no} of $newcount answered, $bad bad"
  [[ $(metric udp_relay_sessions_open) == $((n + 3)) ]] ||
    echo "note: $1: $(metric udp_relay_sessions_open) sessions open after $n answered and 3 warm-up" >&2
  inside systemctl stop udp-relay.service udp-relay.socket
  echo "$rate $n $((c1 - c0))"
}
no_store=/run/systemd/system/udp-relay.service.d/90-no-store.conf
inside systemctl stop udp-relay.service udp-relay.socket
store_rates=() unstored_rates=() direct_rates=() store_ticks=0 store_sessions=0
for round in 1 2 3; do
  env -u NOTIFY_SOCKET -u LISTEN_FDS -u LISTEN_PID -u LISTEN_FDNAMES \
    ip netns exec "${name}r" "/proc/$pid1/root/usr/bin/udp-relay" >"$scratch/direct.log" 2>&1 &
  direct_pid=$!
  for _ in $(seq 50); do
    ip netns exec "${name}r" ss -Hulpn 'sport = :1000' | grep "pid=$direct_pid," >/dev/null && break
    sleep 0.1
  done
  read -r rate n bad <<<"$(sessions_rate)"
  kill "$direct_pid" 2>/dev/null ||
    fail "the relay run directly ended by itself: $(tail -n 5 "$scratch/direct.log")"
  wait "$direct_pid" 2>/dev/null || true
  direct_pid=""
  [[ ${n:-0} -gt 0 && $bad == 0 ]] ||
    fail "new sessions, direct: ${n:-no} of $newcount answered, $bad bad: $(tail -n 5 "$scratch/direct.log")"
  direct_rates+=("$rate")
  echo "round $round: direct $rate new sessions/s, $n of $newcount answered"

  inside mkdir -p "$(dirname "$no_store")"
  printf '[Service]\nUnsetEnvironment=NOTIFY_SOCKET\n' | inside tee "$no_store" >/dev/null
  inside systemctl daemon-reload
  read -r rate n pid1_ticks <<<"$(unit_rate "the unit without the store" no)"
  [[ -n $pid1_ticks ]] || fail "no rate through the unit without the store"
  inside rm -f "$no_store"
  inside systemctl daemon-reload
  unstored_rates+=("$rate")
  echo "round $round: the unit without the store $rate new sessions/s, $n of $newcount answered"

  read -r rate n pid1_ticks <<<"$(unit_rate "the unit with the store" yes)"
  [[ -n $pid1_ticks ]] || fail "no rate through the unit with the store"
  store_rates+=("$rate")
  store_ticks=$((store_ticks + pid1_ticks)) store_sessions=$((store_sessions + n))
  echo "round $round: the unit with the store $rate new sessions/s, $n of $newcount answered, PID 1 $pid1_ticks ticks"
done
inside systemctl start udp-relay.socket
ms=$(median3 "${store_rates[@]}") mu=$(median3 "${unstored_rates[@]}") md=$(median3 "${direct_rates[@]}")
awk -v s="$ms" -v u="$mu" -v d="$md" -v n="$newcount" 'BEGIN {
  printf "new sessions/s, %d clients: the unit with the store %.0f, without it %.0f, ratio %.2f; direct (no sandbox, no store) %.0f, ratio %.2f\n", n, s, u, s / u, d, s / d }'
echo "PID 1 CPU per session opened, with the store: $(per_session "$store_ticks" "$store_sessions") ms" \
  "($store_ticks ticks of $((1000 / ticks)) ms, $store_sessions sessions)"

echo "== the kernel's fast path: the package built with it, and the drop-in it ships"
# Without the drop-in the unit's sandbox refuses BPF: the relay relays on its sockets.
clients fastwarm 5001 3 5 >/dev/null  # the service running, for the upgrade to restart
upgrade_to /tmp/fast.deb
load >/dev/null
k=$(metric 'udp_relay_kernel_datagrams_total{direction="to_upstream"}')
[[ ${k:-0} == 0 ]] || fail "the kernel carried $k datagrams without the drop-in"
inside cp /usr/share/doc/udp-relay/examples/udp-relay-fast-path.conf \
  /etc/systemd/system/udp-relay.service.d/fast-path.conf
inside systemctl daemon-reload
inside systemctl restart udp-relay.service
sleep 0.5
fast=$(load)
up=$(metric 'udp_relay_kernel_datagrams_total{direction="to_upstream"}')
down=$(metric 'udp_relay_kernel_datagrams_total{direction="to_client"}')
all=$(metric 'udp_relay_datagrams_total{direction="to_upstream"}')
[[ ${up:-0} -gt 0 && ${down:-0} -gt 0 ]] ||
  fail "with the drop-in the kernel carried nothing: to upstream ${up:-none}, to clients ${down:-none}"
echo "echoes/s, 100 clients, with the fast path: $fast; of $all datagrams to the upstream, $up in the kernel"
score=$(inside systemd-analyze security udp-relay.service 2>&1 | tail -n 1)
echo "with the fast path's drop-in: $score"
echo "systemd test passed"
