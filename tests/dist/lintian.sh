#!/usr/bin/env bash
# lintian finds neither an error nor a warning in the Debian package that
# ships, beyond the overrides that the package carries with their reasons
# (none of them excuses a statically linked program), and no hardening
# feature missing from the program.
# Usage: lintian.sh PACKAGE_TREE
source "$(dirname "$0")/common.sh"
need lintian
find_package_in "$1"
status=0
# lintian leaves its caches in TMPDIR: they go with the scratch directory.
TMPDIR=$scratch lintian --display-info --fail-on error,warning "$package" >"$scratch/report" 2>&1 ||
    status=$?
# lintian's own remark about being run as root is no finding; of its
# informational tags, those of a missing hardening feature are.
findings=$(grep -v '^running with root privileges' "$scratch/report" |
    grep -E '^[EW]: | hardening-' || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    fail "lintian (status $status): $findings"
fi
