# Shared by the distribution tests: strict mode, a scratch directory removed
# on success and kept on failure, and the failing command named.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rtsmith_dist_XXXXXX")
trap 'status=$?; if [ $status -eq 0 ]; then rm -rf "$scratch"; else echo "failed (status $status) at line $LINENO; scratch kept: $scratch" >&2; fi' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Skips the test (CTest's skip code) when a tool it needs is missing.
need() {
    command -v "$1" >/dev/null 2>&1 || { echo "skipped: no $1"; exit 77; }
}
