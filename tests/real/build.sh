#!/usr/bin/env bash
# rtsmith builds the ten standard libraries from newlib's maths sources with
# the ARM cross compiler; the other tests of the tier examine TREE afterwards.
# Usage: build.sh SOURCE_DIR RTSMITH TREE
source "$(dirname "$0")/common.sh"
need_toolchain
tree=$3
rm -rf "$tree"
"$1/examples/newlib/prepare" "$tree"
"${clean_env[@]}" "$2" --all -q "--index=$tree/lib/libc.a" "--compiler_bin_dir=$tree/bin" \
    "--parallel=$(nproc)" >"$scratch/build.log" 2>&1 ||
    fail "rtsmith --all: $(tail -n 20 "$scratch/build.log")"
for library in "${!predicates[@]}"; do
    [ -f "$tree/lib/$library" ] || fail "$library is not installed"
done
