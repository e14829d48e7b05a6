#!/usr/bin/env bash
# cmake --install lays out the binary, the manual page and the completion.
# Usage: install_layout.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
cmake --install "$1" --prefix "$scratch/prefix" >/dev/null
for file in bin/rtsmith share/man/man1/rtsmith.1 share/bash-completion/completions/rtsmith; do
    [ -f "$scratch/prefix/$file" ] || fail "$file is not installed"
done
[ -x "$scratch/prefix/bin/rtsmith" ] || fail "bin/rtsmith is not executable"
[ "$("$scratch/prefix/bin/rtsmith" --buildmodel)" = 2011 ] || fail "installed binary does not run"
