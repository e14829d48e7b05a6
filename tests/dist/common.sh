# Shared by the distribution tests: strict mode, and a scratch directory
# removed on success or skip and kept on failure.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rtsmith_dist_XXXXXX")

# A test that starts a process redefines this to stop it.
cleanup() {
    :
}
finish() {
    local status=$?
    cleanup
    if [ $status -eq 0 ] || [ $status -eq 77 ]; then
        rm -rf "$scratch"
    else
        echo "failed (status $status); scratch kept: $scratch" >&2
    fi
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Skips the test (CTest's skip code) when a tool it needs is missing. In CI a
# missing tool is a failure, so that CI cannot pass by skipping.
need() {
    command -v "$1" >/dev/null 2>&1 && return
    [ -z "${CI:-}" ] || fail "no $1 in CI"
    echo "skipped: no $1"
    exit 77
}

# Builds the Debian package of the build tree BUILD_DIR into the scratch
# directory and prints its path.
build_package() {
    (cd "$1" && cpack -G DEB -B "$scratch/package" >/dev/null)
    ls "$scratch"/package/rtsmith_*.deb
}
