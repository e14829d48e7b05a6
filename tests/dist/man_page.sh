#!/usr/bin/env bash
# The manual page renders without a single warning, in the usual order of
# sections, with the program's version, and at 80 columns every option name
# appears whole: nothing is hyphenated and no example runs past the margin.
# The abbreviations it names behave in the program as it says.
# Usage: man_page.sh SOURCE_DIR RTSMITH VERSION
source "$(dirname "$0")/common.sh"
need groff
page="$1/doc/rtsmith.1"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warnings: $warnings"
fi

grep -q -E "^\.TH RTSMITH 1 [0-9-]+ \"rtsmith $3\" " "$page" ||
    fail ".TH does not name rtsmith $3: $(grep '^\.TH' "$page")"

sections=$(sed -n 's/^\.SH //p' "$page" | tr -d '"')
expected="NAME
SYNOPSIS
DESCRIPTION
OPTIONS
EXIT STATUS
ENVIRONMENT
FILES
NOTES
EXAMPLES
SEE ALSO"
[ "$sections" = "$expected" ] || fail "sections in this order: $sections"

# Plain text, without bold or underlining, 80 columns wide.
groff -man -Tascii -rLL=80n -P-c -P-b -P-u "$page" >"$scratch/page.txt"
long=$(awk 'length > 80' "$scratch/page.txt")
[ -z "$long" ] || fail "lines wider than 80 columns: $long"
hyphenated=$(grep -E '[[:alnum:]_]-$' "$scratch/page.txt" || true)
[ -z "$hyphenated" ] || fail "words hyphenated at the end of a line: $hyphenated"
# Every option of the help text, the ones it leaves out, and the short forms.
for option in $("$2" --help | grep -o -E -- '--[a-z_]+' | sort -u) \
    --dryrun --buildmodel --internal_options -h -q -v; do
    grep -q -w -F -- "$option" "$scratch/page.txt" || fail "$option does not appear whole"
done

# The abbreviations that the page names behave as it says: each one that
# stands for an option gives what that option gives, and each refused one
# is ambiguous.
claims=$(tr -s ' \n' ' ' <"$scratch/page.txt" | sed -n 's/.*ambiguous: \(.*\) are refused\..*/\1/p')
[ -n "$claims" ] || fail "the page names no abbreviations"
run() {
    "$2" --dryrun --pattern=rts4761_ml.lib "--index=$1/examples/vx9/lib/libc.a" "${@:3}" 2>&1 ||
        echo "status $?"
}
IFS=, read -r -a groups <<<"${claims%, while *}"
for group in "${groups[@]}"; do
    mapfile -t words < <(grep -o -E -- '--[a-z_]+' <<<"$group")
    option=${words[-1]}
    for abbreviation in "${words[@]:0:${#words[@]}-1}"; do
        output=$(run "$1" "$2" "$abbreviation=elsewhere/libc.a")
        [ "$output" = "$(run "$1" "$2" "$option=elsewhere/libc.a")" ] ||
            fail "$abbreviation does not stand for $option: $(head -n 1 <<<"$output")"
    done
done
for abbreviation in $(grep -o -E -- '--[a-z_]+' <<<"${claims##*, while }"); do
    output=$(run "$1" "$2" "$abbreviation")
    grep -q -F "option '$abbreviation' is ambiguous" <<<"$output" ||
        fail "$abbreviation is not refused: $(head -n 1 <<<"$output")"
done
