#!/usr/bin/env bash
# cmake --install lays out the binary, the compressed manual page, the
# completion, which bash-completion then loads from the prefix, the documents
# and the lintian overrides.
# Usage: install_layout.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/common.sh"
cmake --install "$1" --prefix "$scratch/prefix" >/dev/null
for file in bin/rtsmith share/man/man1/rtsmith.1.gz share/bash-completion/completions/rtsmith \
    share/doc/rtsmith/changelog.gz share/doc/rtsmith/copyright share/lintian/overrides/rtsmith
do
    [ -f "$scratch/prefix/$file" ] || fail "$file is not installed"
done
[ -x "$scratch/prefix/bin/rtsmith" ] || fail "bin/rtsmith is not executable"
[ "$("$scratch/prefix/bin/rtsmith" --buildmodel)" = 2011 ] || fail "installed binary does not run"
gzip -dc "$scratch/prefix/share/man/man1/rtsmith.1.gz" | cmp -s - "$2/doc/rtsmith.1" ||
    fail "the installed manual page is not doc/rtsmith.1"

# bash-completion finds the completion below a prefix that XDG_DATA_DIRS
# names, and loads it the first time rtsmith is completed.
loader=/usr/share/bash-completion/bash_completion
[ -f "$loader" ] || unavailable bash-completion
loaded=$(env -i HOME="$scratch" PATH=/usr/bin:/bin XDG_DATA_DIRS="$scratch/prefix/share" \
    bash --norc --noprofile -c "source $loader; __load_completion rtsmith; complete -p rtsmith" 2>&1) ||
    fail "bash-completion does not load the installed completion: $loaded"
[ "$loaded" = "complete -F _rtsmith rtsmith" ] || fail "bash-completion loaded: $loaded"
