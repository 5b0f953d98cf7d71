#!/usr/bin/env bash
# Runs every case of one test binary in this sandbox and one process, twice
# over (--gtest_repeat=2): what a case leaves behind that another one sees
# (a singleton, a global, a file, a thread, a socket in TIME_WAIT) shows as a
# failure of a later case or of the second round. CTest's label "whole"
# (docs/testing.md). The end of the output names each failed case with its
# round.
# Usage: run_whole.sh EXE [ARGS...]
set -uo pipefail
exe=$1; shift
if [ "${NODE_SANDBOX:-}" != 1 ]; then
    echo "run_whole.sh: runs only inside tools/sandbox" >&2
    exit 2
fi
unset NODE_TEST_RESULTS
"$exe" --gtest_color=no --gtest_repeat=2 "$@" 2>&1 | awk -v exe="${exe##*/}" '
    { print }
    /^Repeating all tests \(iteration [0-9]+\)/ { round = $5; sub(/\)/, "", round) }
    /^\[  FAILED  \] [^ ]+(, where .*)? \([0-9]+ ms\)$/ { name = $4; sub(/,$/, "", name); failed[++n] = "  round " round ": " name }
    END { if (n) { print "=== " exe " run whole and repeated: failed"; for (i = 1; i <= n; i++) print failed[i] } }'
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] || echo "=== ${exe##*/} run whole and repeated: exit status $rc"
exit $rc
