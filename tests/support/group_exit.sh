#!/bin/sh
# The end of a run of several cases in one process (run_group.sh): fails
# when the process failed outside every case (a leak reported at its exit,
# say), with the output that came after its last case. The cases themselves
# are reported by case_result.sh.
# Usage: group_exit.sh RESULTS
dir=$1
[ -e "$dir/.exit" ] || exit 0
cat "$dir/.exit"
echo "the end of its output ($dir/output.log):"
awk '/^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./ { n = 0; delete kept } { kept[++n] = $0 }
     END { for (i = 1; i <= n; i++) print kept[i] }' "$dir/output.log" | tail -n 80
exit 1
