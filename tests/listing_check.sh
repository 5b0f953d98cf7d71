#!/usr/bin/env bash
# CTest lists the cases of the test binaries without a sandbox: with every
# sandbox start made to fail (a fake unshare first on PATH, as if outside
# one), a fresh listing still finds the cases and nothing tried to start a
# sandbox. A listing inside sandboxes failed on busy machines (a start took
# longer than the listing's time-out).
# Usage: listing_check.sh CTEST BUILD-DIR   (inside the sandbox)
set -euo pipefail
ctest=$1; build=$2
fake=$(mktemp -d)
cat > "$fake/unshare" <<FAKE
#!/bin/sh
echo "unshare \$*" >> "$fake/calls"
exit 1
FAKE
chmod +x "$fake/unshare"
# The list of this folder's binary is made again by the next CTest run.
rm -f "$build"/tests/sandbox_test_tests_*.cmake
out=$(env -u NODE_SANDBOX PATH="$fake:$PATH" "$ctest" --test-dir "$build" -N -R '^Sandbox\.' 2>&1)
echo "$out"
if [ -e "$fake/calls" ]; then
    echo "FAIL: listing started a sandbox:"; cat "$fake/calls"; exit 1
fi
for c in BoardPathsArePrivateTmpfs Eth0HasTheSandboxAddressAndNoWayOut SecondBoardIsReachedOverTheBridge; do
    grep -q "Sandbox\.$c\$" <<<"$out" || { echo "FAIL: Sandbox.$c not listed"; exit 1; }
done
echo "listing: no sandbox started, cases found"
