#!/usr/bin/env bash
# Writes cmake/link-order.txt: the functions a Release `corvane` runs to print its version, to
# answer `agent -m`, to start `gateway` and `web` and sit idle, and (when the benchmark programs
# are built) to answer Telegram messages through the gateway and status requests through the web
# server, in the order they first run. Release builds link them next to each other (see
# cmake/toolchain.cmake), so that a started process faults in a few MB of code instead of pages
# spread over the whole executable.
#
#   scripts/link-order.sh [RELEASE_BINARY] [FAKE_LLM] [BENCH_DIR]
#
# Defaults: build/release/corvane, the fake model server of the sanitizer build, and the
# benchmark programs of `make bench` in build/bench/bench (run against the profiled binary).
# Needs valgrind. Names that later disappear from the code are skipped by the linker, so a stale
# list only costs memory, never a build; regenerate it after large changes to start-up.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/release/corvane}")
fake=$(realpath "${2:-build/asan/tests/corvane-fake-llm}")
bench_dir=${3:-build/bench/bench}
for f in "$binary" "$fake"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 1; }

work=$(mktemp -d)
fake_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/profiles"

mkdir -p "$work/home/.corvane"
echo '[{"text": "The answer."}]' > "$work/script.json"
"$fake" "$work/script.json" --record "$work/requests.jsonl" > "$work/port" &
fake_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
cat > "$work/home/.corvane/config.json" << EOF
{"agents": {"defaults": {"provider": "custom", "model": "m", "workspace": "$work/home/ws"}},
 "providers": {"custom": {"apiKey": "k", "apiBase": "http://127.0.0.1:$port/v1"}}}
EOF

# The binary under callgrind, as an executable the benchmarks can start in its place.
cat > "$work/profiled" << EOF
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --dump-instr=no --compress-strings=no \
  --compress-pos=no --callgrind-out-file=$work/profiles/%p.out "$binary" "\$@"
EOF
chmod +x "$work/profiled"

HOME="$work/home" "$work/profiled" --version > /dev/null 2>&1
HOME="$work/home" "$work/profiled" agent -m hi --no-markdown > "$work/agent.log" 2>&1
grep -q "The answer." "$work/agent.log" || { echo "agent -m did not answer" >&2; exit 1; }
for mode in gateway web; do
  args=("$mode")
  [ "$mode" = web ] && args+=(--port 0)
  HOME="$work/home" "$work/profiled" "${args[@]}" > "$work/$mode.log" 2>&1 &
  server_pid=$!
  sleep 15  # start-up under valgrind, then idle
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
done

if [ -x "$bench_dir/gateway_bench" ] && [ -x "$bench_dir/web_bench" ]; then
  CORVANE_BENCH_BINARY="$work/profiled" "$bench_dir/gateway_bench" \
    --benchmark_filter='TelegramInbound' > "$work/bench.log" 2>&1
  CORVANE_BENCH_BINARY="$work/profiled" "$bench_dir/web_bench" \
    --benchmark_filter='WebStatusKeepAlive' >> "$work/bench.log" 2>&1
else
  echo "no benchmark programs in $bench_dir: the list covers start-up and idle only" >&2
fi

# Function names of the executable itself, first appearance first (profiles in the order the
# runs started); recursion marks ('2) and unnamed addresses dropped.
ls -tr "$work/profiles"/*.out | while read -r profile; do
  awk -v exe="$binary" '
    /^ob=/ { ob = substr($0, 4) }
    /^fn=/ && ob == exe { fn = substr($0, 4); sub(/'"'"'[0-9]+$/, "", fn); print fn }
  ' "$profile"
done | grep -v -E '^(0x|\()' | awk '!seen[$0]++' > cmake/link-order.txt
echo "cmake/link-order.txt: $(wc -l < cmake/link-order.txt) functions"
