#!/usr/bin/env bash
# The stand-alone viewer program as a user runs it: it announces its address, serves the page
# there, and on Ctrl+C says it shuts down and ends with status 0. Without a URDF path it refuses
# to start and builds no viewer.
#   test_viewer_program.sh <tarvelkin-viewer> <urdf>
set -uo pipefail
viewer="$1"
urdf="$2"
out="$(mktemp)"
trap 'rm -f "$out"; [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null' EXIT
fail() {
  echo "FAIL: $*"
  cat "$out"
  exit 1
}

if DISPLAY= WAYLAND_DISPLAY= "$viewer" >"$out" 2>&1; then fail "no --urdf_path: status 0"; fi
grep -q -- "--urdf_path" "$out" || fail "no --urdf_path: the option is not named"
grep -q "OPEN THE FOLLOWING LINK" "$out" && fail "no --urdf_path: a viewer was built"

DISPLAY= WAYLAND_DISPLAY= "$viewer" --urdf_path "$urdf" --dark_theme false >"$out" 2>&1 &
pid=$!
# Every wait is bounded, generously for a loaded machine.
for _ in $(seq 600); do
  grep -q "OPEN THE FOLLOWING LINK IN YOUR BROWSER: " "$out" && break
  kill -0 "$pid" 2>/dev/null || fail "the viewer ended before it served"
  sleep 0.1
done
address="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$out" | head -1)"
[ -n "$address" ] || fail "no address in the banner"
port="${address##*:}"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "nothing listens on $address"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
IFS= read -r -t 60 status <&3 || fail "no answer from $address"
exec 3<&-
case "$status" in "HTTP/1.1 200"*) ;; *) fail "the page at $address answered: $status" ;; esac

# Ctrl+C, repeated while the program runs: a background job starts with Ctrl+C ignored, so one
# that arrives before the serving loop has taken it over is lost.
for _ in $(seq 60); do
  kill -INT "$pid" 2>/dev/null || break
  for _ in $(seq 10); do kill -0 "$pid" 2>/dev/null || break 2; sleep 0.1; done
done
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "status $status after Ctrl+C"
[ "$(grep -c "Shutting down visualizer..." "$out")" -eq 1 ] || fail "not one shutdown line"
echo "the viewer program served $address and ended with status 0 on Ctrl+C"
