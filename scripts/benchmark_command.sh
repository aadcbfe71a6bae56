# Sourced by run.sh (and its test): the benchmark command line that run.sh runs.
#
# benchmark_command BUILD_DIR ARGS... sets the array BENCHMARK_COMMAND to the benchmark program in
# BUILD_DIR (a path relative to the checkout or an absolute one) followed by ARGS, with
# "--robot-type quilo-1" in front of them unless ARGS choose a robot type themselves
# ("--robot-type NAME" or "--robot-type=NAME", before any "--").
benchmark_command() {
  local build_dir="$1"
  shift
  local program="${build_dir%/}/tarvelkin-benchmark"
  # A bare relative name would be looked up on PATH; a name with a slash is run as a path.
  case "$program" in
    /* | ./* | ../*) ;;
    *) program="./$program" ;;
  esac
  local robot_type_given=0 arg
  for arg in "$@"; do
    case "$arg" in
      --) break ;;
      --robot-type | --robot-type=*) robot_type_given=1 ;;
    esac
  done
  BENCHMARK_COMMAND=("$program")
  if [ "$robot_type_given" -eq 0 ]; then BENCHMARK_COMMAND+=(--robot-type quilo-1); fi
  BENCHMARK_COMMAND+=("$@")
}
