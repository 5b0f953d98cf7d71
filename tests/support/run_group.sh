#!/usr/bin/env bash
# Runs several cases of one test binary (all of them, or one suite) in one
# process inside the current sandbox, and leaves a result file per case in
# RESULTS (case_results.h) with the whole output in RESULTS/output.log; CTest
# then reports each case through case_result.sh. A case that kills its
# process, or runs past TIMEOUT seconds, is recorded as such and the run goes
# on with the remaining cases in a new process. Whatever a run leaves running
# is stopped before the next one.
# A fault of the process outside every case (a leak found at exit, say) is
# written to RESULTS/.exit, which the group's end test reports
# (group_exit.sh): the run of the group still passes, so that CTest, whose
# cases require it as a fixture, reports every case by its own result.
# Exit status: 0 when every case has its result (passed or not).
# Usage: run_group.sh EXE RESULTS FILTER TIMEOUT [ARGS...]
set -uo pipefail
exe=$1; results=$2; filter=$3; timeout=$4; shift 4
if [ "${NODE_SANDBOX:-}" != 1 ]; then
    echo "run_group.sh: runs only inside tools/sandbox" >&2
    exit 2
fi
rm -rf "$results"
mkdir -p "$results"
log=$results/output.log
: > "$log"
export NODE_TEST_RESULTS=$results
echo "run_group.sh: $exe, cases $filter; output in $log"

# Every process of the sandbox but this script, its watch and PID 1.
stop_others() {  # pids to keep...
    local p keep=" 1 $$ $* "
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [[ "$keep" == *" $p "* ]] || kill -KILL "$p" 2>/dev/null
    done
}

# The time-out watch: once the case named in .current has run TIMEOUT
# seconds, its process and whatever else runs is stopped.
watch() {
    local seen="" since=$SECONDS pid name
    while :; do
        sleep 1
        pid="" name=""
        read -r pid name < "$results/.current" 2>/dev/null || true
        if [ -z "$name" ] || [ "$pid $name" != "$seen" ]; then
            seen="$pid $name"; since=$SECONDS; continue
        fi
        if [ $((SECONDS - since)) -ge "$timeout" ]; then
            echo "*** $name: still running after ${timeout}s, stopped" >> "$log"
            : > "$results/.timeout"
            stop_others "$BASHPID"
            seen=""
        fi
    done
}
watch &
watcher=$!
trap 'kill $watcher 2>/dev/null' EXIT

exclude=""
while :; do
    rm -f "$results/.current" "$results/.timeout"
    "$exe" --gtest_color=no "--gtest_filter=$filter${exclude:+-$exclude}" "$@" >> "$log" 2>&1 &
    wait $!
    rc=$?
    stop_others "$watcher"
    stopped=""
    exclude=""
    for f in "$results"/*; do
        file=${f##*/}
        case "$file" in output.log|*.part) continue ;; esac
        name=${file//%2F//}; name=${name//%25/%}
        exclude+="${exclude:+:}$name"
        state=""
        read -r state < "$f" || true
        [ "$state" = running ] && stopped=$file
    done
    if [ -n "$stopped" ]; then
        # The process ended within this case: its result says how, and the
        # cases after it run in a new process.
        how="crashed (exit status $rc)"
        [ -e "$results/.timeout" ] && how="timeout"
        printf '%s\n0\n' "$how" > "$results/$stopped"
        echo "*** ${stopped//%2F//}: the process ended within this case: $how" >> "$log"
        continue
    fi
    if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then
        echo "*** the test process failed outside its cases (exit status $rc)" | tee -a "$log" > "$results/.exit"
    fi
    break
done
cat "$log"
exit 0
