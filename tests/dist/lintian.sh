#!/usr/bin/env bash
# lintian finds neither an error nor a warning in the Debian package, beyond
# the overrides that the package carries with their reasons.
# Usage: lintian.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
need dpkg-deb
need lintian
package=$(build_package "$1")
status=0
lintian --fail-on error,warning "$package" >"$scratch/report" 2>&1 || status=$?
# lintian's own remark about being run as root is no finding.
report=$(grep -v '^running with root privileges' "$scratch/report" || true)
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    fail "lintian (status $status): $report"
fi
