#!/usr/bin/env bash
# shellcheck disable=SC2016  # "$B" below is the page's own name of boardctl, not a variable
# tools/run --kvm on this build, end to end: the console desk logs in, takes
# over source 1 and source 2 by the pointer and source 1 again by its hot
# key, each word typed reaching exactly the source's computer (the chip
# models' state files), logs out and reloads an upload; every page is there
# as a PNG of the whole 1920x1080 output, every program has its summary
# line, no program's log holds a sanitizer report (a build with
# NODE_SANITIZE), and every line of every log that reads like a fault is one
# that docs/sandbox.md names. docs/kvm-console.md is held to the run: its
# settings files are the ones the demo wrote, and the datagrams and
# boardctl verbs it gives are ones the demo sent and ran, in that order. A
# second run while the demo's folder is held is refused.
# Usage: run_kvm_demo_test.sh TOP BUILD_DIR
set -uo pipefail
top=$1
bin=$(cd "$2" && pwd)
out=$bin/run/kvm
log=$(mktemp)
"$top/tools/run" --kvm --no-build --build-dir "$bin" | tee "$log"
status=${PIPESTATUS[0]}
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" = 0 ] || fail "tools/run --kvm ended with status $status"
grep -qx "result: the console took over both sources" "$log" || fail "the result line does not say so"
for page in 1-login 2-typed 3-sources 4-source1 5-menu 6-source2 7-hotkey 8-logout 9-reloaded; do
    png=$out/$page.png
    grep -q "^  page $page.png: " "$log" || fail "no line of page $page"
    # PNG signature, then the IHDR chunk: width 1920, height 1080.
    [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$page: no PNG"
    [ "$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')" = 0000078000000438 ] || fail "$page: not 1920x1080"
done
# What each source's computer got in all: its words, nothing held.
grep -qx "typed: Hello!" "$out/source1.txt" || fail "source 1's computer: $(cat "$out/source1.txt")"
grep -qx "typed: World" "$out/source2.txt" || fail "source 2's computer: $(cat "$out/source2.txt")"
for n in 1 2; do
    grep -qx "held: nothing" "$out/source$n.txt" || fail "source $n's computer holds keys: $(cat "$out/source$n.txt")"
done
for prog in chip-model1 chip-model2 capnode1 frontend1 hidbridge1 capnode2 frontend2 hidbridge2 frontend avnode \
            hidsender; do
    grep -q "^  $prog " "$log" || fail "no summary line of $prog"
    [ -s "$out/$prog.log" ] || fail "no log of $prog"
done
! grep -q "SANITIZER REPORT" "$log" || fail "a sanitizer report in a program's log"

# Every line of every log that reads like a fault is one that docs/sandbox.md
# names ("The lines of the console demo's logs that read like faults").
looks='\[(ERROR|WARN|ASSERT) *\]|[Ee]rror|[Ff]ail|filed|[Tt]ime ?out|not link|not get|not find|[Cc]annot|[Rr]efuse|'
looks+='[Dd]ropped|abnormal'
named='open watchdog failed\.|\[eth0\] (mac|gateway) not set, use default (mac|gateway)\.|signo: 15|'
named+='processor program exit abnormally!|HI35xx_AUDIO_SendFrame\(AoDev:-1,AoChn:0\) filed:a0168001|'
named+='\[LoadUserPic\]-[0-9]+: open user pic error|error:program termination abnormally!|'
named+='\[Next\]-[0-9]+: get venc stream time out, exit thread|'
named+='\[MulticastCtrlProc\]-[0-9]+: MulticastCtrlProc receive error:4$|'
named+='^net error$|^select time out$|^USB not link PC,timeout$|^set timeout -->10s,0us$|'
named+='^\([0-9]+ more from 10\.77\.0\.2 dropped\)$|^not get act key or not input ip$'
for f in "$out"/*.log; do
    odd=$(grep -a -E "$looks" "$f" | grep -a -v -E "$named" | head -n 5)
    [ -z "$odd" ] || fail "$(basename "$f") holds a line no document names: $odd"
done

# docs/kvm-console.md against the run. Each fenced block behind a
# "<!-- demo file: NAME -->" line is the file the demo wrote as
# files/NAME (kvm.txt's CR LF line ends taken away).
page=$top/docs/kvm-console.md
files=$(grep -c '^<!-- demo file: ' "$page")
[ "$files" -ge 5 ] || fail "docs/kvm-console.md shows $files of the demo's files"
while read -r name; do
    shown=$(awk -v n="$name" '$0 == "<!-- demo file: " n " -->" {on = 1; next}
                              on && /^```/ {if (in_block) exit; in_block = 1; next}
                              in_block {print}' "$page")
    wrote=$(tr -d '\r' < "$out/files/$name") || fail "the demo wrote no $name"
    [ "$shown" = "$wrote" ] || fail "docs/kvm-console.md shows another $name than the demo wrote:
$(diff <(echo "$shown") <(echo "$wrote"))"
done < <(sed -n 's/^<!-- demo file: \(.*\) -->$/\1/p' "$page")
# The lines of the block behind "<!-- demo steps -->": "$B VERB ..." is a
# boardctl verb, "> TEXT" a datagram to the desk's node; each must be one
# the demo ran or sent, in the page's order.
steps=$(awk '$0 == "<!-- demo steps -->" {on = 1; next}
             on && /^```/ {if (in_block) exit; in_block = 1; next}
             in_block {print}' "$page")
[ "$(grep -c '^\$B ' <<<"$steps")" -ge 8 ] || fail "docs/kvm-console.md gives no steps by hand"
ran=$(sed -n -e 's/^  \$ boardctl /$B /p' -e 's/^  > [0-9.]*:[0-9]* /> /p' "$log")
rest=$ran
while IFS= read -r step; do
    case "$step" in '$B '*|'> '*) ;; *) continue ;; esac
    step=${step%%  #*}
    step=${step%"${step##*[! ]}"}
    at=$(grep -n -x -F -- "$step" <<<"$rest" | head -n 1 | cut -d: -f1)
    [ -n "$at" ] || fail "docs/kvm-console.md: \"$step\" is no step the demo took (after the ones before it)"
    rest=$(tail -n +$((at + 1)) <<<"$rest")
done <<<"$steps"
# A second run while the console demo's folder is held (as a kept sandbox
# holds it) refuses, says by whom, and leaves the logs as they are.
before=$(stat -c %Y "$out/avnode.log")
exec 8> "$out/.lock"
flock -n 8 || fail "the run's folder is still held after the run"
echo "tools/run --kvm --keep, pid 1, held by run_kvm_demo_test" > "$out/.holder"
second=$("$top/tools/run" --kvm --no-build --build-dir "$bin" 2>&1)
status=$?
exec 8>&-
[ "$status" = 2 ] || fail "a second run while the folder is held ended with $status: $second"
grep -q "run/kvm is in use by another run (tools/run --kvm --keep, pid 1, held by run_kvm_demo_test)" <<<"$second" ||
    fail "the second run did not say why: $second"
[ "$(stat -c %Y "$out/avnode.log")" = "$before" ] || fail "the second run touched the logs"
echo "PASS"
