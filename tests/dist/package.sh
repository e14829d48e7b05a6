#!/usr/bin/env bash
# cpack builds a Debian package that holds the installed files and the
# package's own documents.
# Usage: package.sh BUILD_DIR VERSION
source "$(dirname "$0")/common.sh"
need dpkg-deb
package=$(build_package "$1")
listing=$(dpkg-deb -c "$package")
for file in ./usr/bin/rtsmith ./usr/share/man/man1/rtsmith.1.gz \
    ./usr/share/bash-completion/completions/rtsmith \
    ./usr/share/doc/rtsmith/changelog.gz ./usr/share/doc/rtsmith/copyright \
    ./usr/share/lintian/overrides/rtsmith; do
    grep -q -E " $file\$" <<<"$listing" || fail "$file is not in the package: $listing"
done
[ "$(dpkg-deb -f "$package" Package)" = rtsmith ] || fail "package name"
[ "$(dpkg-deb -f "$package" Version)" = "$2" ] || fail "package version"

dpkg-deb -x "$package" "$scratch/root"
doc=$scratch/root/usr/share/doc/rtsmith
changelog_version=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^rtsmith (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$2" ] || fail "the changelog's latest entry is $changelog_version, not $2"
# The licence in the package is the one at the root of the source tree.
licence=$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$licence" = "$(sed -n '/^Permission/,$p' "$(dirname "$0")/../../LICENSE")" ] ||
    fail "the copyright file does not carry LICENSE: $licence"
