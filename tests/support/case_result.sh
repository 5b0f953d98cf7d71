#!/bin/sh
# Reports one case of a run of several cases in one sandbox (run_group.sh):
# passes when it passed, is skipped when it was skipped, and otherwise fails
# with the case's part of the run's output.
# Usage: case_result.sh RESULTS FILE NAME
dir=$1; file=$2; name=$3
status=""
if ! read -r status < "$dir/$file" 2>/dev/null; then
    echo "$name: not run: the run of its group ended before it ($dir/output.log)"
    exit 1
fi
case "$status" in
    ok) echo "[       OK ] $name"; exit 0 ;;
    skipped) echo "[  SKIPPED ] $name"; exit 0 ;;
esac
echo "$name: $status; its output ($dir/output.log):"
awk -v run="[ RUN      ] $name" -v name="$name" '
    $0 == run { on = 1 }
    on { print }
    on && $0 != run && (index($0, "[       OK ] " name) == 1 || index($0, "[  FAILED  ] " name) == 1 ||
                        index($0, "[  SKIPPED ] " name) == 1 || index($0, "*** " name ":") == 1) { exit }
' "$dir/output.log"
exit 1
