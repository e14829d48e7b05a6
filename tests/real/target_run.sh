#!/usr/bin/env bash
# A program linked against libraries that build.sh made runs under qemu-arm
# and prints the correctly rounded results, within one unit in the last
# place: with the soft-float library on an ARM core with and without an FPU,
# with the FPU libraries on a core with one. Without an FPU the FPU builds
# stop at their first floating-point instruction.
# Usage: target_run.sh TREE
source "$(dirname "$0")/common.sh"
need_toolchain qemu-arm
tree=$1
# qemu would leave a core file for each program that an illegal instruction
# stops.
ulimit -c 0

# Bit patterns of the correctly rounded results (worked out with bc at 100
# digits); the classification lines must match exactly.
expected="sin(0.5) 3fdeaee8744b05f0
sin(1e22) bfeb453ab76bf397
exp(2) 401d8e64b8d4ddae
log(10) 40026bb1bbb55516
sqrt(2) 3ff6a09e667f3bcd
pow(1.5,10.25) 404fe88ebddc6692
fmod(10,7.25) 4006000000000000
cbrt(10) 40013c484138704f
cbrt(-27) c008000000000000
sinf(0.5) 3ef57744
sqrtf(2) 3fb504f3
expf(2) 40ec7326
powf(2.5,3.5) 41c5a471
classes zero subnormal normal infinite nan
predicates isnan=1 isinf=1 isfinite=1 signbit=1"

# check LIBRARY OUTPUT: every expected line is there, in order, each result
# at most one unit in the last place away.
check() {
    local got held
    [ "$(wc -l <<<"$2")" = "$(wc -l <<<"$expected")" ] || fail "$1 printed: $2"
    while read -r -u 3 call held && read -r -u 4 got_call got rest; do
        [ "$call" = "$got_call" ] || fail "$1 printed $got_call where $call was expected"
        case $call in
        classes | predicates)
            [ "$held" = "$got $rest" ] || fail "$1: $call $got $rest" ;;
        *)
            local distance=$((0x$got - 0x$held))
            [ "${distance#-}" -le 1 ] || fail "$1: $call is $rest ($got), not $held" ;;
        esac
    done 3<<<"$expected" 4<<<"$2"
}

# The program is built with the library's own target options, as recorded in it.
build_program() {
    local options
    options=$(record "$tree/lib/$1" | sed -n 's/^options=//p')
    # shellcheck disable=SC2086 # the recorded options are words
    arm-none-eabi-gcc $options --specs=rdimon.specs "$(dirname "$0")/../../examples/newlib/maths.c" \
        "$tree/lib/$1" -o "$scratch/$1.elf" || fail "cannot link against $1"
}

build_program rts4761_ml_eabi.lib
for cpu in cortex-r5f cortex-r5; do
    output=$(qemu-arm -cpu "$cpu" "$scratch/rts4761_ml_eabi.lib.elf") ||
        fail "the soft-float program failed on $cpu"
    check "rts4761_ml_eabi.lib on $cpu" "$output"
done

for library in rts4761_fpu32_eabi.lib rts4761_fpu64_eabi.lib; do
    build_program "$library"
    output=$(qemu-arm -cpu cortex-r5f "$scratch/$library.elf") || fail "$library failed on cortex-r5f"
    check "$library on cortex-r5f" "$output"
    # 132: killed by SIGILL (the shell's report of it is not wanted).
    status=0
    { qemu-arm -cpu cortex-r5 "$scratch/$library.elf" >/dev/null 2>&1 || status=$?; } 2>/dev/null
    [ $status = 132 ] || fail "$library on a core without an FPU ended with status $status"
done
