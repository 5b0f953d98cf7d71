#!/usr/bin/env bash
# A checkout under a path the sandbox makes fresh (/tmp, /dev/shm, /mnt; a CI
# machine clones into `mktemp -d`) stays visible at its own path: the
# sandbox's tools and the working directory are there, in the sandbox and on
# a simulated board, while /tmp is still the sandbox's own. A copy of the
# project's tools/ stands in for the checkout; every command runs in the
# sandbox the copy makes.
# Usage: checkout_paths_check.sh PROJECT-DIR
set -euo pipefail
project=$1
status=0
made=()
trap 'rm -rf "${made[@]}"' EXIT
for base in /tmp /dev/shm /mnt; do
    if ! top=$(mktemp -d "$base/checkout.XXXXXX" 2>/dev/null); then
        echo "$base: no directory can be made there on this machine, left out"
        continue
    fi
    made+=("$top")
    mkdir -p "$top/build/tests" "$top/build-tools"
    cp -rp "$project/tools" "$top/"
    # The sandbox's program as built already (it is compiled anew only
    # when its source is newer).
    [ -x "$project/build-tools/sandbox-init" ] && cp -p "$project/build-tools/sandbox-init" "$top/build-tools/"
    : > "$top/build/tests/marker"
    out=$(cd "$top/build/tests" && "$top/tools/sandbox" -- sh -c '
        test -x "$NODE_SANDBOX_TOOLS/sandbox-board" || echo "no sandbox-board"
        test -e marker || echo "no working directory"
        [ "$(stat -f -c %T /tmp)" = tmpfs ] || echo "/tmp is not the sandbox'\''s"
        sandbox-board 1 -- sh -c "test -e marker && test -x $NODE_SANDBOX_TOOLS/sandbox-board && echo board ok"
    ' 2>&1) || true
    if [ "$out" = "board ok" ]; then
        echo "$base: the checkout is seen in the sandbox and on a board"
    else
        echo "$base: FAILED: $out"
        status=1
    fi
done
exit $status
