#!/usr/bin/env bash
# Lists every include in the library that runs up a layer: a file in one folder of tarvelkin/
# including a header of a folder on a higher floor. Prints one "file:line: includer -> target" line
# per such include and nothing when the layers hold.
#
# Floors, bottom to top, as the code uses them (folders on one floor may include each other):
#   0  core, logging and the library root (start-up)
#   1  the substitutes: kinematics, qp, diffik, otg, toppra, numeric, nlp, scene_server, optim,
#      console, schema
#   2  configs, utils, fk, ik, plan, smooth_trajectory, global_ik, visualizer
#   3  motion_manager (it builds the viewer of floor 2)
#   4  tasks (a task runs on a manager)
#   5  components, benchmarks (the arms' relative moves run a task; the benchmarks run managers)
set -euo pipefail
cd "$(dirname "$0")/.."

floor_of() {
    case "$1" in
        core | logging | root) echo 0 ;;
        kinematics | qp | diffik | otg | toppra | numeric | nlp | scene_server | optim | console | schema) echo 1 ;;
        configs | utils | fk | ik | plan | smooth_trajectory | global_ik | visualizer) echo 2 ;;
        motion_manager) echo 3 ;;
        tasks) echo 4 ;;
        components | benchmarks) echo 5 ;;
        *) echo "unknown" ;;
    esac
}

# The folder right below tarvelkin/, or "root" for the library root's own files.
folder_of() {
    local rest="${1#tarvelkin/}"
    if [[ "$rest" == */* ]]; then echo "${rest%%/*}"; else echo root; fi
}

status=0
while IFS=: read -r file line text; do
    target="${text#*\"}"
    target="${target%\"*}"
    from="$(folder_of "$file")"
    to="$(folder_of "$target")"
    from_floor="$(floor_of "$from")"
    to_floor="$(floor_of "$to")"
    if [[ "$from_floor" == unknown || "$to_floor" == unknown ]]; then
        echo "$file:$line: folder without a floor: $from -> $to" >&2
        status=2
    elif ((to_floor > from_floor)); then
        echo "$file:$line: $from -> $to"
    fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"tarvelkin/' tarvelkin | sort -t: -k1,1 -k2,2n)
exit "$status"
