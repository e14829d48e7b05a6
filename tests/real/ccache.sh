#!/usr/bin/env bash
# A compiler cache shared between two machines serves the linker's default
# call: ccache stands in front of the cross compiler through links in a
# --compiler_bin_dir, each machine has its toolchain at another path and its
# own local cache, and both share one file: remote storage. base_dir is set
# in ccache's own configuration, not on rtsmith's command line. The second
# machine takes at least 99% of its compiles from the remote storage, and its
# library is the same, byte for byte, as one built there without the cache.
# Only the record misses: it names the compiler's path. A change that puts a
# path of the work directory into a compile's command line or its
# preprocessed text fails here.
# Usage: ccache.sh TREE RTSMITH
source "$(dirname "$0")/common.sh"
need_toolchain ccache
tree=$1
rtsmith=$2
library=rts4761_ml.lib
remote=$scratch/remote
mkdir "$remote"
compiler=$(readlink -f "$tree/bin/arm-none-eabi-gcc")

# machine DIR: a toolchain at DIR/vx9 with the tree's index library and
# sources, a compiler directory whose driver is a link (to the compiler for
# now), and a ccache configuration with a local cache of its own.
machine() {
    local toolchain=$1/vx9 tool
    mkdir -p "$toolchain/lib" "$toolchain/bin" "$1/cache"
    cp "$tree/lib/libc.a" "$toolchain/lib/"
    cp -R "$tree/lib/src" "$toolchain/lib/src"
    for tool in "$tree"/bin/*; do
        ln -s "$(readlink -f "$tool")" "$toolchain/bin/"
    done
    printf 'cache_dir = %s\nbase_dir = %s\nremote_storage = file:%s\n' \
        "$1/cache" "$toolchain" "$remote" >"$1/ccache.conf"
}

# link_driver DIR TARGET: the compiler directory's driver leads to TARGET.
link_driver() {
    ln -sfn "$2" "$1/vx9/bin/arm-none-eabi-gcc"
}

# build DIR: the linker's call for a missing library, which lands beside
# the index library. ccache finds the compiler it stands for on PATH.
build() {
    "${clean_env[@]}" PATH="$(dirname "$compiler"):/usr/bin:/bin" CCACHE_CONFIGPATH="$1/ccache.conf" \
        "$rtsmith" -q "--pattern=$library" "--index=$1/vx9/lib/libc.a" "--compiler_bin_dir=$1/vx9/bin" \
        "--parallel=$(nproc)" >"$scratch/build.log" 2>&1 ||
        fail "rtsmith in $1: $(tail -n 20 "$scratch/build.log")"
}

# statistic DIR NAME: one counter of the machine's local cache.
statistic() {
    CCACHE_CONFIGPATH="$1/ccache.conf" ccache --print-stats | sed -n "s/^$2\t//p"
}

first=$scratch/first
second=$scratch/machines/second
machine "$first"
machine "$second"
ccache_program=$(command -v ccache)

# The library without the cache, on the second machine: the record names
# the same driver path as the cached build's.
build "$second"
mv "$second/vx9/lib/$library" "$scratch/uncached.lib"

link_driver "$first" "$ccache_program"
link_driver "$second" "$ccache_program"
build "$first"
[ "$(statistic "$first" remote_storage_write)" -gt 0 ] ||
    fail "the first machine stored nothing remotely: $(CCACHE_CONFIGPATH="$first/ccache.conf" ccache -s)"
build "$second"

members=$(arm-none-eabi-ar t "$second/vx9/lib/$library" | wc -l)
hits=$(($(statistic "$second" direct_cache_hit) + $(statistic "$second" preprocessed_cache_hit)))
compiles=$((hits + $(statistic "$second" cache_miss)))
remote_hits=$(statistic "$second" remote_storage_hit)
[ "$compiles" = "$members" ] ||
    fail "ccache saw $compiles compiles for the $members members of $library"
[ $((remote_hits * 100)) -ge $((compiles * 99)) ] ||
    fail "the second machine took $remote_hits of $compiles compiles from the remote storage:" \
        "$(CCACHE_CONFIGPATH="$second/ccache.conf" ccache -s -v)"
cmp -s "$scratch/uncached.lib" "$second/vx9/lib/$library" ||
    fail "the cached $library differs from the uncached one"
