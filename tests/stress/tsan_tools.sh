#!/usr/bin/env bash
# The tools end to end under load, built with ThreadSanitizer (ctest label
# "tsan-tools", run by scripts/sanitize thread):
#   serve   start-ups with --log, the page asked for at once or after the
#           first cycles; then --log, --capture and --trace-file,
#           multi-station, writes on,
#           against talmo-plcsim --live, while event streams, API readers, a
#           writer and downloaders hit it; stopped with SIGINT under load
#   watch   --log, --capture and --trace-file against talmo-plcsim, and on the
#           built-in simulated PLC (its serving thread inside talmo-host)
#   read/write  loops: each value written is read back
#   monitor on a third pseudo-terminal that hears every byte a watch and a
#           write loop exchange with talmo-plcsim (socat passes them on)
# Every process writes its reports to a file of its own (log_path); the run
# fails on any report, on a tool or helper that is missing, and on a scenario
# that did less than it should have (no events, no writes, no frames seen),
# since a run that exercised nothing proved nothing.
#
# Usage: tsan_tools.sh TALMO_HOST TALMO_PLCSIM DRIVER_LIB WORK_DIR
# TALMO_TSAN_TOOLS_SECONDS sets the seconds of load per scenario (default 8).
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 TALMO_HOST TALMO_PLCSIM DRIVER_LIB WORK_DIR" >&2
  exit 2
fi
host=$1
plcsim=$2
driver=$3
work=$4
seconds=${TALMO_TSAN_TOOLS_SECONDS:-8}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 2 ]; then
  echo "tsan_tools: TALMO_TSAN_TOOLS_SECONDS must be a whole number of seconds, at least 2" >&2
  exit 2
fi

# Any report, printed whole; true when there was none.
no_reports() {
  local reports=("$work"/tsan.*)
  [ -e "${reports[0]}" ] || return 0
  echo "tsan_tools: ThreadSanitizer reports in ${#reports[@]} process(es):" >&2
  cat "${reports[@]}" >&2
  return 1
}

fail() {
  echo "tsan_tools: FAILED: $*" >&2
  [ -z "${work:-}" ] || [ ! -d "$work" ] || no_reports
  exit 1
}

for f in "$host" "$plcsim" "$driver"; do
  [ -n "$f" ] && [ -f "$f" ] || fail "${f:-a tool} was not built (talmo-host, talmo-plcsim and the driver are needed)"
done
# A build without the checker would pass with no report at all.
for f in "$host" "$plcsim" "$driver"; do
  grep -qa __tsan_init "$f" || fail "$f is not built with ThreadSanitizer (-DTALMO_SANITIZE=thread)"
done
for tool in curl socat; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/setup test installs it)"
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
# Reports go to tsan.<pid> files, one per process; halt_on_error off, so that
# one run shows them all, and exitcode 0, so that a tool's exit code is its
# own.
# Set last, so that they hold over what the caller gave.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}second_deadlock_stack=1:history_size=7:log_path=$work/tsan:halt_on_error=0:exitcode=0"

pids=()
pts=
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  wait 2>/dev/null
}
trap cleanup EXIT

started() { # the pid of what was just started in the background
  pids+=("$1")
}

# Waits up to 60 s (a loaded machine, a sanitized start) for a pattern in a
# file, or until the process that should write it has ended; prints the
# first match.
wait_for() { # file, extended regex, pid
  local i
  for ((i = 0; i < 600; ++i)); do
    if [ -f "$1" ] && grep -qE "$2" "$1"; then
      grep -oE "$2" "$1" | head -1
      return 0
    fi
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  [ -f "$1" ] && grep -oE "$2" "$1" | head -1 | grep .
}

wait_path() { # path: up to 60 s for it to appear
  local i
  for ((i = 0; i < 600; ++i)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# talmo-plcsim --live on a new pseudo-terminal; its path in $pts. Not in a
# subshell, so that the cleanup knows its pid.
start_plcsim() { # name, extra options...
  local name=$1
  shift
  "$plcsim" --live "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started $!
  pts=$(wait_for "$work/$name.out" '^/dev/pts/[0-9]+' $!) ||
    fail "$name: talmo-plcsim printed no terminal: $(cat "$work/$name.err")"
}

# At least `least` lines of a file match a pattern.
expect_count() { # what, least, file, regex
  local n
  n=$(grep -cE "$4" "$3" 2>/dev/null)
  [ "${n:-0}" -ge "$2" ] || fail "$1: $n, fewer than $2 (in $3)"
  echo "  $1: $n"
}

# --- serve under load ---------------------------------------------------
serve_under_load() {
  echo "serve: --log --capture --trace-file --allow-writes, ${seconds} s of load"
  local token=tsan-tools-token url end i
  start_plcsim serve-sim --stations 1,2
  "$host" serve --port "$pts" --multi-station --listen 127.0.0.1:0 --allow-writes \
    --token "$token" --log "$work/serve.csv" --capture "$work/serve.pcapng" \
    --trace-file "$work/serve.trace" D0:10 M0:16 D100:4 32CV200:2 2:D0:4 2:D100:2 \
    >"$work/serve.out" 2>"$work/serve.err" &
  local serve=$!
  started $serve
  url=$(wait_for "$work/serve.out" 'http://127\.0\.0\.1:[0-9]+' $serve) ||
    fail "serve printed no address: $(cat "$work/serve.err")"
  # The page first, as a browser asks for it, while the loop makes its first
  # cycles: both sides then take the items for the first time.
  curl -sf "$url/" -o "$work/page.html" || fail "serve did not send its page"
  end=$((SECONDS + seconds))
  local load=()
  for i in 1 2 3 4; do
    curl -sN --max-time "$seconds" "$url/api/events" >"$work/events$i.txt" &
    load+=($!)
  done
  for i in 1 2; do
    (
      n=0
      while [ $SECONDS -lt $end ]; do
        curl -sf "$url/api/values" "$url/api/stats" "$url/api/stations" "$url/api/trace" \
          "$url/api/plan" "$url/api/writes" "$url/" -o /dev/null -o /dev/null -o /dev/null \
          -o /dev/null -o /dev/null -o /dev/null -o /dev/null && n=$((n + 1))
      done
      echo "$n" >"$work/gets$i.txt"
    ) &
    load+=($!)
  done
  (
    n=0
    while [ $SECONDS -lt $end ]; do
      station=$((n % 2 + 1))
      curl -s -H "Authorization: Bearer $token" \
        -d "{\"item\": \"$station:D100\", \"value\": $n}" "$url/api/write"
      echo
      n=$((n + 1))
    done >"$work/writes.txt"
  ) &
  load+=($!)
  (
    while [ $SECONDS -lt $end ]; do
      curl -sf "$url/api/capture" -o "$work/download.pcapng"
      curl -sf "$url/api/log" -o "$work/download.csv"
    done
  ) &
  load+=($!)
  # Stopped while the clients still come.
  sleep "$seconds"
  kill -INT "$serve"
  wait "$serve"
  local rc=$?
  wait "${load[@]}" 2>/dev/null
  [ "$rc" -eq 0 ] || fail "serve exited $rc: $(tail -5 "$work/serve.err")"
  for i in 1 2 3 4; do
    expect_count "events on stream $i" 3 "$work/events$i.txt" '^event: cycle'
  done
  local gets
  gets=$(($(cat "$work/gets1.txt") + $(cat "$work/gets2.txt")))
  [ "$gets" -ge 4 ] || fail "API readers: $gets rounds, fewer than 4"
  echo "  API rounds (7 requests each): $gets"
  expect_count "writes written" 3 "$work/writes.txt" '"ok": ?true'
  expect_count "log rows" 5 "$work/serve.csv" '.'
  expect_count "trace lines" 20 "$work/serve.trace" ' (TX|RX) '
  [ -s "$work/serve.pcapng" ] || fail "serve wrote no capture"
  [ -s "$work/download.pcapng" ] || fail "no capture was downloaded"
}

# --- serve start-ups ------------------------------------------------------
# The first moments: the loop and the web handlers each take the session's
# items for the first time. The page is asked for as soon as serve listens,
# or once the log shows a few cycles (waited for on the file, so that nothing
# orders the two sides but the program itself).
serve_startups() {
  local rounds=3 k when url serve rc i
  echo "serve: $((rounds * 2)) start-ups with --log, the page asked for at once or after the first cycles"
  start_plcsim startup-sim
  for ((k = 1; k <= rounds * 2; ++k)); do
    when=$((k % 2))
    "$host" serve --port "$pts" --listen 127.0.0.1:0 --log "$work/startup$k.csv" D0:10 M0:16 \
      >"$work/startup$k.out" 2>"$work/startup$k.err" &
    serve=$!
    started $serve
    url=$(wait_for "$work/startup$k.out" 'http://127\.0\.0\.1:[0-9]+' $serve) ||
      fail "serve (start-up $k) printed no address: $(cat "$work/startup$k.err")"
    if [ "$when" -eq 0 ]; then
      for ((i = 0; i < 600 && $(wc -l <"$work/startup$k.csv" 2>/dev/null || echo 0) < 3; ++i)); do
        sleep 0.1
      done
    fi
    curl -sf "$url/" -o /dev/null || fail "serve (start-up $k) did not send its page"
    # The values once the log has a few rows (the loop's side).
    for ((i = 0; i < 600 && $(wc -l <"$work/startup$k.csv" 2>/dev/null || echo 0) < 3; ++i)); do
      sleep 0.1
    done
    [ "$(wc -l <"$work/startup$k.csv")" -ge 3 ] || fail "serve (start-up $k) logged no cycle in 60 s"
    curl -sf "$url/api/values" -o "$work/startup$k.json" ||
      fail "serve (start-up $k) did not send its values"
    grep -q '"items"' "$work/startup$k.json" || fail "serve (start-up $k) sent no items"
    kill -INT "$serve"
    wait "$serve"
    rc=$?
    [ "$rc" -eq 0 ] || fail "serve (start-up $k) exited $rc: $(tail -5 "$work/startup$k.err")"
  done
  echo "  start-ups: $((rounds * 2))"
}

# --- watch --------------------------------------------------------------
watch_with_files() {
  echo "watch: --log --capture --trace-file, ${seconds} s"
  start_plcsim watch-sim
  "$host" watch --port "$pts" --json --duration "$seconds" --log "$work/watch.jsonl" \
    --capture "$work/watch.pcapng" --trace-file "$work/watch.trace" D0:10 M0:16 D100:4 \
    >"$work/watch.out" 2>"$work/watch.err" || fail "watch: $(tail -5 "$work/watch.err")"
  expect_count "watch cycles" 10 "$work/watch.out" '"ok":true'
  expect_count "watch log rows" 10 "$work/watch.jsonl" '.'
  # The values as lines of changes (not a terminal): the display takes the
  # items on the main thread while the log's rows are made on the loop's.
  echo "watch: --log with the values printed as they change, ${seconds} s"
  "$host" watch --port "$pts" --duration "$seconds" --log "$work/watch-plain.csv" D0:10 M0:16 \
    >"$work/watch-plain.out" 2>"$work/watch-plain.err" ||
    fail "watch: $(tail -5 "$work/watch-plain.err")"
  expect_count "watch lines of changes" 5 "$work/watch-plain.out" 'D0'
  expect_count "watch log rows" 10 "$work/watch-plain.csv" '.'
  echo "watch: the built-in simulated PLC, 100 cycles"
  "$host" watch --cycles 100 --summary-json D0:10 M0:16 >"$work/watch-demo.out" \
    2>"$work/watch-demo.err" || fail "watch (built-in PLC): $(tail -5 "$work/watch-demo.err")"
  expect_count "built-in PLC summary" 1 "$work/watch-demo.out" '"cycles":(1[0-9][0-9]|[2-9][0-9][0-9])'
}

# --- read and write loops -----------------------------------------------
read_write_loops() {
  local rounds=$((seconds * 2)) i
  echo "read/write: $rounds values written, each read back"
  start_plcsim rw-sim
  for ((i = 1; i <= rounds; ++i)); do
    "$host" write --port "$pts" "D200=$i" "M10=$((i % 2))" >>"$work/rw.out" \
      2>>"$work/rw.err" || fail "write round $i: $(tail -3 "$work/rw.err")"
    "$host" read --port "$pts" --json D200 M10 >"$work/read.json" 2>>"$work/rw.err" ||
      fail "read round $i: $(tail -3 "$work/rw.err")"
    tr -d ' \n' <"$work/read.json" | grep -q "\"item\":\"D200\",\"raw\":\[$i\]" ||
      fail "read round $i: D200 is not $i: $(cat "$work/read.json")"
  done
  echo "  rounds: $rounds"
}

# --- monitor --------------------------------------------------------------
monitor_a_line() {
  echo "monitor: a watch and a write loop through a line it hears, ${seconds} s"
  start_plcsim monitor-sim
  # m1 <-> m2: monitor listens on m1; what passes between the host's
  # terminal and the simulator's is copied, in order, into m2.
  socat "PTY,link=$work/m1,raw,echo=0" "PTY,link=$work/m2,raw,echo=0" 2>"$work/socat-tee.err" &
  started $!
  wait_path "$work/m1" && wait_path "$work/m2" || fail "socat made no terminal pair: $(cat "$work/socat-tee.err")"
  socat -r "$work/m2" -R "$work/m2" "PTY,link=$work/line,raw,echo=0" "OPEN:$pts,raw,echo=0" \
    2>"$work/socat-line.err" &
  started $!
  wait_path "$work/line" || fail "socat made no line terminal: $(cat "$work/socat-line.err")"
  "$host" monitor --port "$work/m1" --capture "$work/monitor.pcapng" \
    >"$work/monitor.out" 2>"$work/monitor.err" &
  local monitor=$!
  started $monitor
  wait_for "$work/monitor.err" 'listening on' $monitor >/dev/null ||
    fail "monitor is not listening: $(cat "$work/monitor.err")"
  "$host" watch --port "$work/line" --duration "$seconds" D0:10 M0:16 >"$work/monitor-watch.out" \
    2>"$work/monitor-watch.err" || fail "watch on the monitored line: $(tail -3 "$work/monitor-watch.err")"
  # More retries than the default: through the relay, and slowed by the
  # checker, the write's acknowledgement comes late, and the reply floor it
  # teaches drops the read-back's faster replies as early until it is
  # learned again (a retry each).
  for ((i = 1; i <= 3; ++i)); do
    "$host" write --retries 5 --port "$work/line" "D300=$i" >>"$work/monitor-write.out" \
      2>>"$work/monitor-write.err" || fail "write on the monitored line: $(tail -3 "$work/monitor-write.err")"
  done
  sleep 1 # the last frame's gap passes
  kill -INT "$monitor"
  wait "$monitor"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "monitor exited $rc: $(tail -5 "$work/monitor.err")"
  # Station 1's statistics line: requests and replies seen.
  local requests
  requests=$(awk '$1 == "1" && NF >= 6 && $2 ~ /^[0-9]+$/ {print $2}' "$work/monitor.out" | tail -1)
  [ "${requests:-0}" -ge 20 ] || fail "monitor saw ${requests:-0} requests of station 1, fewer than 20"
  echo "  requests monitor saw: $requests"
  expect_count "writes monitor saw" 3 "$work/monitor.out" 'TX .*cmd 61'
}

serve_startups
serve_under_load
watch_with_files
read_write_loops
monitor_a_line

cleanup
trap - EXIT
no_reports || exit 1
echo "tsan_tools: no reports"
