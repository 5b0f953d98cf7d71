#!/usr/bin/env bash
# CTest lists the cases of the test binaries without a sandbox: a fresh
# listing (outside this sandbox as far as tools/sandbox can tell) finds the
# cases, and tools/sandbox was not asked for a single start (it notes each
# start in NODE_SANDBOX_START_LOG). A listing inside sandboxes failed on busy
# machines (a start took longer than the listing's time-out).
# Usage: listing_check.sh CTEST BUILD-DIR   (inside the sandbox)
set -euo pipefail
ctest=$1; build=$2
notes=$(mktemp -d)
# The list of this folder's binary is made again by the next CTest run.
rm -f "$build"/tests/sandbox_test_tests_*.cmake
# Listed from this folder alone: a CTest run writes its log into the folder
# it runs in, and the top folder's log holds the outputs of the run that
# runs this case.
out=$(env -u NODE_SANDBOX NODE_SANDBOX_START_LOG="$notes/starts" "$ctest" --test-dir "$build/tests" -N -R '^Sandbox\.' 2>&1)
echo "$out"
if [ -e "$notes/starts" ]; then
    echo "FAIL: listing started a sandbox:"; cat "$notes/starts"; exit 1
fi
for c in BoardPathsArePrivateTmpfs Eth0HasTheSandboxAddressAndNoWayOut SecondBoardIsReachedOverTheBridge; do
    grep -q "Sandbox\.$c\$" <<<"$out" || { echo "FAIL: Sandbox.$c not listed"; exit 1; }
done
echo "listing: no sandbox started, cases found"
