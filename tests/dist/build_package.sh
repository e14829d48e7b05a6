#!/usr/bin/env bash
# Builds the package that ships, for the tests that examine it: configured by
# the package preset whatever the build running the tests is, in a tree of
# its own, and packaged by cpack.
# Usage: build_package.sh SOURCE_DIR TREE JOBS
source "$(dirname "$0")/common.sh"
need dpkg-deb dpkg-shlibdeps
cmake -S "$1" --preset package -B "$2" >"$scratch/configure.log" 2>&1 ||
    fail "configure: $(cat "$scratch/configure.log")"
cmake --build "$2" -j "$3" >"$scratch/build.log" 2>&1 || fail "build: $(cat "$scratch/build.log")"
rm -f "$2"/rtsmith_*.deb
(cd "$2" && cpack >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
find_package_in "$2"
