#!/usr/bin/env bash
# The Debian package holds the installed files and the package's own
# documents, and a program linked dynamically against the C and C++
# libraries, on which the package depends.
# Usage: package.sh PACKAGE_TREE VERSION
source "$(dirname "$0")/common.sh"
need dpkg-deb readelf
find_package_in "$1"
listing=$(dpkg-deb -c "$package")
for file in ./usr/bin/rtsmith ./usr/share/man/man1/rtsmith.1.gz \
    ./usr/share/bash-completion/completions/rtsmith \
    ./usr/share/doc/rtsmith/changelog.gz ./usr/share/doc/rtsmith/copyright \
    ./usr/share/lintian/overrides/rtsmith; do
    grep -q -E " $file\$" <<<"$listing" || fail "$file is not in the package: $listing"
done
grep -q -E '^-rwxr-xr-x root/root .* \./usr/bin/rtsmith$' <<<"$listing" ||
    fail "the program is not root's and executable by all: $listing"
[ "$(dpkg-deb -f "$package" Package)" = rtsmith ] || fail "package name"
[ "$(dpkg-deb -f "$package" Version)" = "$2" ] || fail "package version"
depends=$(dpkg-deb -f "$package" Depends)
# The names alone, one a line: "libc6 (>= 2.34), make" gives libc6 and make.
depended_on=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
# The completion is read only through bash-completion.
[ "$(dpkg-deb -f "$package" Recommends)" = bash-completion ] ||
    fail "the package does not recommend bash-completion: $(dpkg-deb -f "$package" Recommends)"
for dependency in libc6 libstdc++6 make; do
    grep -q -x -F "$dependency" <<<"$depended_on" ||
        fail "the package does not depend on $dependency: $depends"
done

dpkg-deb -x "$package" "$scratch/root"
program=$scratch/root/usr/bin/rtsmith
dynamic=$(readelf -d "$program")
for library in libc.so.6 libstdc++.so.6; do
    grep -q -F "(NEEDED)             Shared library: [$library]" <<<"$dynamic" ||
        fail "the packaged program does not load $library: $dynamic"
done
[ "$("$program" --buildmodel)" = 2011 ] || fail "the packaged program does not run"
# Built with Debian's hardening: relocations read-only and bound at start,
# the stack protector and the fortified functions of the C library.
grep -q -E 'BIND_NOW|Flags: .*\bNOW\b' <<<"$dynamic" ||
    fail "the packaged program does not bind at start: $dynamic"
readelf -l "$program" | grep -q GNU_RELRO || fail "the packaged program has no read-only relocations"
symbols=$(readelf --dyn-syms -W "$program")
grep -q __stack_chk_fail <<<"$symbols" || fail "the packaged program has no stack protector"
grep -q -E '__[a-z_]+_chk\b' <<<"$symbols" || fail "the packaged program calls no fortified function"
doc=$scratch/root/usr/share/doc/rtsmith
changelog_version=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^rtsmith (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$2" ] || fail "the changelog's latest entry is $changelog_version, not $2"
# The licence in the package is the one at the root of the source tree.
licence=$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$licence" = "$(sed -n '/^Permission/,$p' "$(dirname "$0")/../../LICENSE")" ] ||
    fail "the copyright file does not carry LICENSE: $licence"
