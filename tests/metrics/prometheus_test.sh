#!/usr/bin/env bash
# prometheus_test.sh SOURCE_DIR RELAY_BINARY: the relay's metrics as Prometheus sees them.
#
# The relay (built with its metrics endpoint on 127.0.0.1:9100, Timeout 2 s, sweep
# every 1 s, upstream "upstream.metrics") runs in the relay namespace of a test network,
# and so does Debian's Prometheus, scraping it every second. After a known amount of
# traffic and a known set of failures (a refused source, a reply that cannot reach its
# client, an overflowing listening socket, sessions ended by either side's silence),
# the test reads every value back through Prometheus's HTTP API. promtool checks the
# page, and idle or endless connections to the endpoint do not keep a scrape waiting.
set -euo pipefail
src=$(cd "${1:?usage: prometheus_test.sh SOURCE_DIR RELAY_BINARY}" && pwd)
relay_bin=${2:?usage: prometheus_test.sh SOURCE_DIR RELAY_BINARY}
peers="$src/tests/metrics/peers.py"
net="$src/tests/support/test-network"
name="pm$$"
scratch=$(mktemp -d /tmp/udp-relay-metrics.XXXXXX)
pids=()

fail() {
  echo "FAIL: $*" >&2
  echo "--- relay log" >&2; cat "$scratch/relay.log" >&2 || true
  echo "--- prometheus log (tail)" >&2; tail -n 20 "$scratch/prometheus.log" >&2 || true
  exit 1
}
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  "$net" down "$name"
  rm -rf "$scratch"
}
trap cleanup EXIT
"$net" sweep pm  # leftovers of a crashed run of this test

"$net" up "$name"
echo '10.77.2.2 upstream.metrics' >>"/etc/netns/${name}r/hosts"
# A second client address, whose replies the test will make undeliverable.
ip -n "${name}c" addr add 10.77.1.3/24 dev vc
ip netns exec "${name}r" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vr1.rp_filter=0
in_r() { ip netns exec "${name}r" "$@"; }
in_c() { ip netns exec "${name}c" "$@"; }

# Started by ip netns exec directly, which execs the program: $! is its PID.
ip netns exec "${name}r" "$relay_bin" 2>"$scratch/relay.log" &
relay=$!
pids+=("$relay")
ip netns exec "${name}u" python3 "$peers" upstream &
pids+=("$!")
cat >"$scratch/prometheus.yml" <<'YML'
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: relay
    static_configs:
      - targets: ['127.0.0.1:9100']
YML
ip netns exec "${name}r" prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
  --web.listen-address=127.0.0.1:9090 >"$scratch/prometheus.log" 2>&1 &
pids+=("$!")

# query EXPR: the value of an instant query, "none" when it has no sample.
query() {
  in_r curl -sf --max-time 20 --get --data-urlencode "query=$1" \
    http://127.0.0.1:9090/api/v1/query | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "none")'
}
# A scrape answers at once; the bound is for a loaded machine, and below the 5 s after
# which the endpoint drops a connection that is not done, so that an endpoint that
# served the idle connections first would fail it.
scrape() { in_r curl -sf --max-time 4 http://127.0.0.1:9100/metrics; }

for _ in $(seq 300); do
  [[ $(query 'up{job="relay"}' 2>/dev/null || true) == 1 ]] && break
  sleep 0.2
done
[[ $(query 'up{job="relay"}') == 1 ]] || fail "Prometheus does not scrape the relay"

echo "== traffic and failures"
[[ $(in_c python3 "$peers" echoes 5 100) == 50 ]] || fail "5 clients did not get their 50 echoes"
# Client silence ends this one: it sends once, the upstream answers six times.
in_c python3 "$peers" send 10.77.1.2 7001 chatty 1 100
# Upstream silence ends this one: it sends six times, the upstream never answers.
in_c python3 "$peers" send 10.77.1.2 7002 mute 6 100
# Each of the next two sessions is one client process, told each step: its datagrams
# come within the Timeout of each other however long a loaded machine takes to start a
# process, and so stay one session each.
# step COPROC LINE: the client sends what LINE says; returns once it has.
step() {
  local -n co=$1
  echo "$2" >&"${co[1]}"
  read -r -t 60 _ <&"${co[0]}" || fail "the client did not send '$2'"
}
# Whether the relay has read all that waits on its listening sockets.
drained() {
  in_r awk '$2 ~ /:03E8$/ { split($5, q, ":"); if (q[2] != "00000000") busy = 1 }
            END { exit busy }' /proc/net/udp /proc/net/udp6
}
# A reply that cannot reach its client: one answered, then its address unreachable.
coproc c7003 { in_c python3 "$peers" session 10.77.1.3 7003 100; }
c7003_pid=$!
pids+=("$c7003_pid")
step c7003 "b 1 1"  # and its echo is back
in_r ip route add unreachable 10.77.1.3/32
step c7003 "late 1"
for _ in $(seq 600); do grep -q "Forward to client error" "$scratch/relay.log" && break; sleep 0.05; done
in_r ip route del unreachable 10.77.1.3/32
exec {c7003[1]}>&-
# Done before the next client starts: the shell runs one coprocess at a time.
wait "$c7003_pid" || true
# The listening socket overflows while the relay is stopped; a last datagram after it
# has drained carries the system's count of what it dropped. The flood session opens
# when the relay reads the flood, and its Timeout runs from there: the tail goes as
# soon as the sockets are drained, not after a fixed wait that load can stretch.
coproc c7004 { in_c python3 "$peers" session 10.77.1.2 7004 1400; }
pids+=("$!")
kill -STOP "$relay"
step c7004 "mute-flood 20000"
kill -CONT "$relay"
for _ in $(seq 600); do drained && break; sleep 0.05; done
drained || fail "the relay did not read what waited on its sockets"
step c7004 "mute-tail 1"
exec {c7004[1]}>&-

echo "== a scraper that never finishes asks no one to wait"
# The scrape waits for the idle connections to be open, however long the client takes
# to start, or it would find none.
exec {idle_out}< <(exec ip netns exec "${name}r" python3 "$peers" idle 40 10)
idle=$!
pids+=("$idle")
read -r -t 60 open <&"$idle_out" && [[ $open == open ]] || fail "the idle connections did not open"
start=$(date +%s%N)
scrape >/dev/null || fail "a scrape failed while idle connections were open"
took=$((($(date +%s%N) - start) / 1000000))
echo "scrape with 40 idle connections open: ${took} ms"
big=$(in_r python3 -c '
import socket
c = socket.create_connection(("127.0.0.1", 9100))
c.sendall(b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 20000)
print(c.recv(100).split(b"\r\n")[0].decode())')
[[ $big == "HTTP/1.1 431 Request Header Fields Too Large" ]] || fail "an endless request got '$big'"
kill "$idle"; wait "$idle" 2>/dev/null || true
exec {idle_out}<&-

echo "== every session ends (Timeout 2 s)"
for _ in $(seq 60); do
  [[ $(query 'udp_relay_sessions_open') == 0 ]] &&
    [[ $(query 'sum(udp_relay_sessions_ended_total)') == 9 ]] && break
  sleep 0.5
done

echo "== promtool"
scrape >"$scratch/page"
promtool check metrics <"$scratch/page" || fail "promtool: $(cat "$scratch/page")"

echo "== the values, through Prometheus"
overflow=$(query 'udp_relay_datagrams_lost_total{cause="listen_overflow"}')
[[ $overflow =~ ^[0-9]+$ && $overflow -gt 0 ]] || fail "no listen overflow counted ($overflow)"
relayed=$((20001 - overflow))
expect() {  # expect QUERY VALUE
  local got
  got=$(query "$1")
  echo "$1 = $got"
  [[ $got == "$2" ]] || fail "$1 is $got, not $2"
}
expect_at_least() {
  local got
  got=$(query "$1")
  echo "$1 = $got"
  [[ $got =~ ^[0-9]+$ && $got -ge $2 ]] || fail "$1 is $got, not at least $2"
}
expect 'udp_relay_sessions_opened_total' 9
expect 'udp_relay_sessions_restored_total' 0
expect 'udp_relay_sessions_open' 0
expect 'sum(udp_relay_sessions_ended_total)' 9
expect 'udp_relay_sessions_ended_total{cause="receive_failure"}' 0
expect_at_least 'udp_relay_sessions_ended_total{cause="client_silence"}' 1
expect_at_least 'udp_relay_sessions_ended_total{cause="upstream_silence"}' 2
expect 'udp_relay_datagrams_total{direction="to_upstream"}' $((50 + 1 + 6 + 2 + relayed))
expect 'udp_relay_bytes_total{direction="to_upstream"}' $((5000 + 100 + 600 + 200 + relayed * 1400))
expect 'udp_relay_datagrams_total{direction="to_client"}' $((50 + 6 + 1))
expect 'udp_relay_bytes_total{direction="to_client"}' $((5000 + 600 + 100))
expect 'udp_relay_datagrams_lost_total{cause="refused_source"}' 1
expect 'udp_relay_datagrams_lost_total{cause="send_to_client"}' 1
expect 'udp_relay_datagrams_lost_total{cause="dial_failure"}' 0
expect 'udp_relay_datagrams_lost_total{cause="session_limit"}' 0
expect 'udp_relay_datagrams_lost_total{cause="send_to_upstream"}' 0
expect 'udp_relay_log_lines_total{outcome="written"}' 1
expect 'udp_relay_log_lines_total{outcome="dropped"}' 0
expect 'udp_relay_local_ports_in_use' 0
expect_at_least 'udp_relay_open_files' 5
expect_at_least 'udp_relay_open_files_limit' 1024
expect_at_least 'udp_relay_local_ports' 1000
grep -q "Forward to client error: write udp .*->10.77.1.3:7003: " "$scratch/relay.log" ||
  fail "no line for the reply that could not go"
echo "metrics test passed"
