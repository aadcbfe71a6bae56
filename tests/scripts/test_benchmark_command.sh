#!/usr/bin/env bash
# The command line that scripts/run.sh runs: quilo-1 unless the caller chooses a robot type, and
# the benchmark program found under a relative or an absolute BUILD_DIR.
set -uo pipefail
source "$(dirname "$0")/../../scripts/benchmark_command.sh"
failures=0
expect() {
  local expected="$1"
  shift
  benchmark_command "$@"
  local got="${BENCHMARK_COMMAND[*]}"
  if [ "$got" != "$expected" ]; then
    echo "benchmark_command $*: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}
expect "./build/tarvelkin-benchmark --robot-type quilo-1" build
expect "./build/tarvelkin-benchmark --robot-type quilo-1 --groups basic ik --iterations 5" build --groups basic ik --iterations 5
expect "./build/tarvelkin-benchmark --robot-type quilo-rc1" build --robot-type quilo-rc1
expect "./build/tarvelkin-benchmark --groups plan --robot-type=quilo-rc2" build --groups plan --robot-type=quilo-rc2
expect "./build/tarvelkin-benchmark --robot-type quilo-1 -- --robot-type" build -- --robot-type
expect "/tmp/abs build/tarvelkin-benchmark --robot-type quilo-rc1" "/tmp/abs build/" --robot-type quilo-rc1
expect "./out/rel/tarvelkin-benchmark --robot-type quilo-1" ./out/rel
expect "../other/tarvelkin-benchmark --robot-type quilo-1" ../other
# An argument with spaces stays one argument.
benchmark_command build --output "my results.json"
if [ "${#BENCHMARK_COMMAND[@]}" -ne 5 ] || [ "${BENCHMARK_COMMAND[4]}" != "my results.json" ]; then
  echo "an argument with spaces was split: ${BENCHMARK_COMMAND[*]}"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all benchmark_command cases pass"
exit "$failures"
