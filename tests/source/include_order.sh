#!/usr/bin/env bash
# The rooms of the program depend one way: the driver on the build, the
# build on the locator and the catalogue, those on the generic operations of
# util, and everything on the life of the process (reports, endings, the
# child and descriptors), which depends on nothing of ours. The run settings
# are the spine that every room reads. Within a room, no two files include
# each other, directly or round a loop.
# Usage: include_order.sh SOURCE_DIR
set -euo pipefail
cd "$1/src"

rank() {
    case "$1" in
    driver) echo 1 ;;
    build) echo 2 ;;
    tools | catalogue) echo 3 ;;
    util) echo 4 ;;
    process) echo 5 ;;
    *) echo 0 ;;
    esac
}

failures=()
edges=()
while IFS= read -r file; do
    room=${file%%/*}
    if [ "$(rank "$room")" = 0 ]; then
        failures+=("$file: the room $room has no place in the order")
        continue
    fi
    while IFS= read -r included; do
        [ "$included" = driver/settings.h ] && continue
        target=${included%%/*}
        if [ "$target" = "$room" ]; then
            # A file and its own header are one unit.
            from=${file%.*}
            to=${included%.*}
            [ "$from" = "$to" ] || edges+=("$from $to")
        elif [ "$(rank "$target")" -le "$(rank "$room")" ]; then
            failures+=("$file includes $included, against the order")
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cpp' | sed 's|^\./||' | sort)

if [ "${#edges[@]}" -gt 0 ] && ! loops=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null); then
    failures+=("files include each other: $loops")
fi
if [ "${#failures[@]}" -gt 0 ]; then
    printf 'FAIL: %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "includes follow the order"
