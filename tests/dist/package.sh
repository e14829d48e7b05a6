#!/usr/bin/env bash
# cpack builds a Debian package that holds the three installed files.
# Usage: package.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
need dpkg-deb
(cd "$1" && cpack -G DEB -B "$scratch" >/dev/null)
package=$(ls "$scratch"/rtsmith_*.deb)
listing=$(dpkg-deb -c "$package")
for file in ./usr/bin/rtsmith ./usr/share/man/man1/rtsmith.1 \
    ./usr/share/bash-completion/completions/rtsmith; do
    grep -q -E " $file\$" <<<"$listing" || fail "$file is not in the package: $listing"
done
[ "$(dpkg-deb -f "$package" Package)" = rtsmith ] || fail "package name"
