# Shared by the shell tests: strict mode, a scratch directory removed at the
# end (kept on failure when RTSMITH_KEEP_FAILED_SCRATCH is set, as for the
# C++ tests), and the rule for missing tools: a
# developer without them sees the test skipped (CTest's skip code 77), while
# CI, which sets CI, sees it fail, so that CI never passes by skipping.
# The sourcing script sets scratch_kind (part of the scratch directory's name).
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rtsmith_${scratch_kind}_XXXXXX")
# Commands run at exit before the scratch directory is dealt with, such as
# stopping a process the test started.
at_exit=()
finish() {
    local status=$? command
    for command in "${at_exit[@]}"; do
        eval "$command" || true
    done
    if [ $status -ne 0 ] && [ $status -ne 77 ] && [ -n "${RTSMITH_KEEP_FAILED_SCRATCH:-}" ]; then
        echo "failed (status $status); scratch kept: $scratch" >&2
    else
        rm -rf "$scratch"
    fi
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

unavailable() {
    [ -z "${CI:-}" ] || fail "CI lacks $*"
    echo "skipped: no $*"
    exit 77
}

need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || unavailable "$tool"
    done
}
