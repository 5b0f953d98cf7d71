#!/usr/bin/env bash
# A shell entered into a running sandbox (tools/sandbox --enter PID, as
# tools/run --keep prints it) is a place to start programs on its boards as
# the sandbox's own command does: a board's command there sees that board's
# /data, /version and /tmp and shares its queues, and it is inside the
# sandbox's process tree, so ending the sandbox ends it.
# Usage: sandbox_enter_check.sh PROJECT-DIR
set -euo pipefail
project=$1
sandbox=$project/tools/sandbox
# A folder both sides see: under the checkout (the sandbox has its own /tmp).
mkdir -p "$project/build-tools"
work=$(mktemp -d "$project/build-tools/enter-check.XXXXXX")
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The sandbox: board 1 made, a mark and a board id in its paths, a queue on
# it; then it waits until told to end.
"$sandbox" -- sh -c '
    sandbox-board 1 -- ipcmk -Q > /dev/null
    echo mark-1 > /run/node-sandbox/boards/1/data/mark
    echo "{\"board\":\"BRD-40\",\"ver\":\"1\"}" > /run/node-sandbox/boards/1/version/hardware_info
    echo ready > "$1/ready"
    while [ ! -e "$1/end" ]; do sleep 0.1; done' sh "$work" > "$work/sandbox.log" 2>&1 &
holder=$!
for _ in $(seq 1 300); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || fail "the sandbox did not start: $(cat "$work/sandbox.log")"
init=$(ps -o pid= --ppid "$holder" | head -n1 | tr -d ' ')
[ -n "$init" ] || fail "no init under $holder"

out=$(printf '%s\n' 'sandbox-board 1 -- sh -c "cat /data/mark; cat /version/hardware_info; ipcs -q | grep -c 0x"' \
    'sandbox-board 1 -- sleep 600 > /dev/null 2>&1 &' 'sleep 0.5' 'exit' |
    "$sandbox" --enter "$init" 2>&1)
expected=$(printf '%s\n' mark-1 '{"board":"BRD-40","ver":"1"}' 1)
[ "$out" = "$expected" ] || fail "a board's command from the entered shell saw: $out"
pids=$(pgrep -f "^sleep 600$" || true)
[ -n "$pids" ] || fail "the program started from the entered shell is not running"
for p in $pids; do
    grep -q "^NSpid:.*[[:space:]]" "/proc/$p/status" || fail "sleep $p is not in a namespace of the sandbox"
done

# The sandbox ends: the program goes with it.
touch "$work/end"
wait "$holder" || true
for _ in $(seq 1 100); do
    left=""
    for p in $pids; do [ -d "/proc/$p" ] && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.1
done
[ -z "$left" ] || { kill $left 2>/dev/null || true; fail "left running after the sandbox ended:$left"; }
echo "an entered shell's board commands see their board and end with the sandbox"
