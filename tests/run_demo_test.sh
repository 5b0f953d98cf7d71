#!/usr/bin/env bash
# tools/run in its short form on this build, end to end: after each step
# its summary must say the windows show pictures, each window judged over
# its whole area against its own source's pictures (tools/run-inside), the
# pictures must be there as PNGs of the whole 1920x1080 output, every
# program must have its summary line, and (in the sanitizer build) no
# program's log may hold a sanitizer report. Then the judge itself, on the
# kept pictures and recorded sources: a window judged again passes, and the
# same window moved by 16 pixels, cropped to its left half, or compared
# with its source as recorded in the other step (a stale picture) fails.
# avnode's and capnode's logs hold no line that reads like a fault but
# those docs/sandbox.md names. A second tools/run while the run's folder is
# held (as a kept sandbox holds it) refuses and leaves the logs as they are.
# Usage: run_demo_test.sh TOP BUILD_DIR
set -uo pipefail
top=$1
bin=$(cd "$2" && pwd)
log=$(mktemp)
"$top/tools/run" --no-build --quick --build-dir "$bin" | tee "$log"
status=${PIPESTATUS[0]}
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" = 0 ] || fail "tools/run ended with status $status"
for step in 1 2; do
    grep -qx "  picture: $bin/run/step$step.png -> the windows show pictures" "$log" || fail "step $step"
    # PNG signature, then the IHDR chunk: width 1920, height 1080.
    [ "$(od -An -tx1 -N8 "$bin/run/step$step.png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "step $step: no PNG"
    [ "$(od -An -tx1 -j16 -N8 "$bin/run/step$step.png" | tr -d ' \n')" = 0000078000000438 ] ||
        fail "step $step: not 1920x1080"
done
declare -A windows=([1]="multicast rtsp multicast-small" [2]="rtsp multicast multicast-small")
for step in 1 2; do
    line=$(grep -A2 -x "step $step: .*" "$log" | grep "^  windows: ")
    for w in ${windows[$step]}; do
        grep -q "[ ,]$w matches its source (" <<<"$line" || fail "step $step: window $w: $line"
    done
done
# The eight judgements side by side (each decodes its source anew: on a busy
# machine one after the other took minutes).
judge() { /usr/bin/python3 "$top/tools/run-inside" --judge "$bin/run" "$@"; }
pids=() whats=()
for w in rtsp multicast; do
    judge 1 "$w" & pids+=($!) whats+=("judged again: step 1 $w")
    for bad in "--shift 16" "--half" "--source-of 2"; do
        # shellcheck disable=SC2086
        { ! judge 1 "$w" $bad; } & pids+=($!) whats+=("the judge passed step 1 $w with $bad")
    done
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "${whats[$i]}"
done
for prog in capnode frontend avnode pacer edidreader hidsender hidbridge; do
    grep -q "^  $prog " "$log" || fail "no summary line of $prog"
    [ -s "$bin/run/$prog.log" ] || fail "no log of $prog"
done
grep -qx "result: the windows show pictures" "$log" || fail "the summary does not say the windows show pictures"
! grep -q "SANITIZER REPORT" "$log" || fail "a sanitizer report in a program's log"
# Every line of avnode's and capnode's logs that reads like a fault is one
# that docs/sandbox.md names ("The lines of a run's logs that read like
# faults").
named='open watchdog failed\.|\[eth0\] (mac|ip) not set, use default (mac|ip)\.|signo: 15|processor program exit abnormally!|'
named+='\[LoadUserPic\]-[0-9]+: open user pic error|error:program termination abnormally!|'
named+='\[MulticastCtrlProc\]-[0-9]+: MulticastCtrlProc receive error:4$|'
named+='SetVPSSWindow:[0-9]+:>> Destroy Pool\[[0-9]+\], VPSS\[[0-9]+\] Failed with 0xa0018012! Size: [0-9]+'
for prog in avnode capnode; do
    odd=$(grep -a -E '\[(ERROR|WARN|ASSERT) *\]|[Ee]rror|[Ff]ail' "$bin/run/$prog.log" | grep -a -v -E "$named" | head -n 5)
    [ -z "$odd" ] || fail "$prog.log holds a line no document names: $odd"
done
# A second run while the run's folder is held (as a kept sandbox holds it)
# refuses, says by whom, and leaves the logs as they are.
before=$(stat -c %Y "$bin/run/avnode.log")
exec 8> "$bin/run/.lock"
flock -n 8 || fail "the run's folder is still held after the run"
echo "tools/run --keep, pid 1, held by run_demo_test" > "$bin/run/.holder"
second=$("$top/tools/run" --no-build --quick --build-dir "$bin" 2>&1)
status=$?
exec 8>&-
[ "$status" = 2 ] || fail "a second run while the folder is held ended with $status: $second"
grep -q "is in use by another run (tools/run --keep, pid 1, held by run_demo_test)" <<<"$second" ||
    fail "the second run did not say why: $second"
[ "$(stat -c %Y "$bin/run/avnode.log")" = "$before" ] || fail "the second run touched the logs"
echo "PASS"
