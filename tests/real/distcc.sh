#!/usr/bin/env bash
# Two libraries built through distcc wrappers: every compile goes to a
# daemon on 127.0.0.1, which runs the compiler from a directory outside
# /usr/bin as its command list allows, and the archives hold the same
# members as those of build.sh, byte for byte, but for the record that
# names the compiler.
# Usage: distcc.sh SOURCE_DIR RTSMITH TREE
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/daemon.sh"
need_toolchain distcc distccd
tree=$3
jobs=$(nproc)
libraries=(rts4761_ml.lib rts4761_fpu64_eabi.lib)
# The daemon runs as nobody when root starts it, and nobody must reach its
# directory and the compiler it runs. Below a TMPDIR that only root may
# enter, they go in a directory of their own below /tmp instead, so that
# nothing on the way to the scratch directory is opened up.
daemon_side=$scratch
if [ "$(id -u)" = 0 ]; then
    chmod 711 "$scratch"
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$scratch"; then
        daemon_side=$(mktemp -d /tmp/rtsmith_distccd_XXXXXX)
        chmod 711 "$daemon_side"
    fi
fi

# A compiler directory of its own, as a toolchain installed under /opt has:
# the driver is a program there (it runs the cross compiler), the other
# tools are links.
compilers=$daemon_side/vx9/bin
mkdir -p "$compilers"
for tool in "$tree"/bin/*; do
    ln -s "$(readlink -f "$tool")" "$compilers/"
done
rm "$compilers/arm-none-eabi-gcc"
printf '#!/bin/sh\nexec %s "$@"\n' "$(readlink -f "$tree/bin/arm-none-eabi-gcc")" \
    >"$compilers/arm-none-eabi-gcc"
chmod 755 "$compilers/arm-none-eabi-gcc"

wrappers=$scratch/wrappers

# build_through_distcc SOURCE_DIR RTSMITH: a daemon of its own, wrappers that
# name it, and both libraries built through them; false, with the output of
# the build that failed in build.log, when one fails.
build_through_distcc() {
    local library
    rm -rf "$daemon_side/distccd" "$wrappers" "$scratch/lib" "$scratch/distcc"
    start_distccd "$daemon_side/distccd" "$jobs" "$compilers/arm-none-eabi-gcc" ||
        fail "distccd did not start"
    "$1/examples/distcc/make-wrappers" "$wrappers" "$compilers" "127.0.0.1:$distccd_port/$jobs"
    mkdir "$scratch/lib" "$scratch/distcc"
    for library in "${libraries[@]}"; do
        "${clean_env[@]}" DISTCC_DIR="$scratch/distcc" "$2" -q "--pattern=$library" \
            "--index=$tree/lib/libc.a" "--compiler_bin_dir=$wrappers" "--install_to=$scratch/lib" \
            "--parallel=$jobs" >"$scratch/build.log" 2>&1 || {
            stop_distccd
            return 1
        }
    done
    stop_distccd
}

at_exit+=(stop_distccd)
[ "$daemon_side" = "$scratch" ] || at_exit+=('rm -rf "$daemon_side"')
if ! build_through_distcc "$1" "$2"; then
    # Now and then distcc loses a connection once the daemon has compiled:
    # the client meets the end of the connection while it waits for the
    # object ("SOUT"), and the daemon logs the job as CLI_DISCONN. That is
    # distcc's transport, not the build, so a fresh daemon gets one more try.
    grep -q 'waiting for token "SOUT"' "$scratch/build.log" ||
        fail "rtsmith through distcc: $(tail -n 20 "$scratch/build.log")"
    echo "distcc lost a connection, once more: $(grep -m 1 'unexpected eof' "$scratch/build.log")"
    build_through_distcc "$1" "$2" || fail "rtsmith through distcc: $(tail -n 20 "$scratch/build.log")"
fi

members=0
for library in "${libraries[@]}"; do
    listing=$(arm-none-eabi-ar t "$tree/lib/$library")
    [ "$(arm-none-eabi-ar t "$scratch/lib/$library")" = "$listing" ] ||
        fail "$library: other members through distcc"
    mkdir "$scratch/direct" "$scratch/distributed"
    (cd "$scratch/direct" && arm-none-eabi-ar x "$tree/lib/$library")
    (cd "$scratch/distributed" && arm-none-eabi-ar x "$scratch/lib/$library")
    while read -r member; do
        [ "$member" = rts_record.o ] ||
            cmp -s "$scratch/direct/$member" "$scratch/distributed/$member" ||
            fail "$library($member) differs through distcc"
        members=$((members + 1))
    done <<<"$listing"
    rm -r "$scratch/direct" "$scratch/distributed"
    record "$scratch/lib/$library" | grep -q -x "compiler=$wrappers/arm-none-eabi-gcc" ||
        fail "$library does not record the wrapper: $(record "$scratch/lib/$library")"
done

# Every member, the record included, was compiled by the daemon, with the
# compiler outside /usr/bin.
compiles=$(grep -c " COMPILE_OK .* $compilers/arm-none-eabi-gcc " "$daemon_side/distccd/log" || true)
[ "$compiles" = "$members" ] ||
    fail "the daemon compiled $compiles of $members sources with $compilers/arm-none-eabi-gcc:" \
        "$(grep -m 5 -e CRITICAL -e ERROR -e Warning "$daemon_side/distccd/log")"

# With the daemon gone, a compile fails rather than run here.
echo 'int f(void) { return 0; }' >"$scratch/alone.c"
if "${clean_env[@]}" DISTCC_DIR="$scratch/distcc" "$wrappers/arm-none-eabi-gcc" -c "$scratch/alone.c" \
    -o "$scratch/alone.o" 2>/dev/null; then
    fail "a compile without the daemon ran locally"
fi
