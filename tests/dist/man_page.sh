#!/usr/bin/env bash
# The manual page renders without a single warning.
# Usage: man_page.sh SOURCE_DIR RTSMITH
source "$(dirname "$0")/common.sh"
need groff
page="$1/doc/rtsmith.1"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warnings: $warnings"
fi
# Every option of the help text is described.
for option in $("$2" --help | grep -o -E -- '--[a-z_]+' | sort -u) --dryrun; do
    grep -q -F -- "\\-\\-${option#--}" "$page" || fail "$option is not in the manual page"
done
