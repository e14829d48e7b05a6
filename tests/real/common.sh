# Shared by the real-tier tests: the shell test support, the check for the
# Debian packages, and the standard libraries with their predicates.
scratch_kind=real
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"

# The cross tools, the target's C library and the newlib sources that every
# test of the tier needs.
need_toolchain() {
    need make arm-none-eabi-gcc arm-none-eabi-ar arm-none-eabi-readelf arm-none-eabi-objcopy \
        arm-none-eabi-objdump arm-none-eabi-nm "$@"
    compgen -G '/usr/src/newlib/newlib-*.tar.*' >/dev/null || unavailable "newlib-source"
    [ -f "$(arm-none-eabi-gcc -print-file-name=libc.a)" ] || unavailable "libnewlib-arm-none-eabi"
}

# rtsmith and make run with nothing of the caller's environment.
clean_env=(env -i PATH=/usr/bin:/bin HOME="$scratch" TMPDIR="$scratch" LC_ALL=C)

# The catalogue, held here on its own: each library with its predicates.
declare -A predicates=(
    [rts4761_ml_eabi_eh.lib]="GENERIC_MATH_COMMON_32BIT GENERIC_MATH_COMMON_DOUBLE EABI DOUBLE_DIV_NOFPU64 EABI_TDEH K47EABI GENERIC_MATH_COMMON_FLOAT LARGE GENERIC_MATH_COMMON_64BIT EXCEPTIONS GENERIC_MATH_COMMON AXU_MATH"
    [rts4761_fpu32_eabi.lib]="FPU32 GENERIC_MATH_COMMON_64BIT AXU_MATH GENERIC_MATH_COMMON DOUBLE_DIV_NOFPU64 IDIV EABI GENERIC_MATH_COMMON_32BIT GENERIC_MATH_COMMON_DOUBLE GENERIC_MATH_COMMON_FLOAT K47EABI"
    [rts4761_ml.lib]="LARGE DOUBLE_DIV_NOFPU64"
    [rts4761_fpu32_eh.lib]="EXCEPTIONS FPU32 FULL_PORTABLE_EH DOUBLE_DIV_NOFPU64"
    [rts4761_fpu64_eabi_eh.lib]="GENERIC_MATH_COMMON AXU_MATH EXCEPTIONS FPU64 GENERIC_MATH_COMMON_64BIT GENERIC_MATH_COMMON_FLOAT EABI_TDEH K47EABI EABI IDIV GENERIC_MATH_COMMON_DOUBLE GENERIC_MATH_COMMON_32BIT"
    [rts4761_fpu32.lib]="FPU32 DOUBLE_DIV_NOFPU64"
    [rts4761_ml_eh.lib]="DOUBLE_DIV_NOFPU64 FULL_PORTABLE_EH LARGE EXCEPTIONS"
    [rts4761_fpu64_eabi.lib]="FPU64 GENERIC_MATH_COMMON_64BIT GENERIC_MATH_COMMON AXU_MATH EABI IDIV GENERIC_MATH_COMMON_32BIT GENERIC_MATH_COMMON_DOUBLE GENERIC_MATH_COMMON_FLOAT K47EABI"
    [rts4761_fpu32_eabi_eh.lib]="AXU_MATH GENERIC_MATH_COMMON EXCEPTIONS FPU32 GENERIC_MATH_COMMON_64BIT GENERIC_MATH_COMMON_FLOAT K47EABI EABI_TDEH DOUBLE_DIV_NOFPU64 EABI IDIV GENERIC_MATH_COMMON_DOUBLE GENERIC_MATH_COMMON_32BIT"
    [rts4761_ml_eabi.lib]="LARGE GENERIC_MATH_COMMON_64BIT AXU_MATH GENERIC_MATH_COMMON DOUBLE_DIV_NOFPU64 EABI GENERIC_MATH_COMMON_32BIT GENERIC_MATH_COMMON_DOUBLE GENERIC_MATH_COMMON_FLOAT K47EABI"
)

# has LIBRARY PREDICATE: whether the library's configuration sets it.
has() {
    [[ " ${predicates[$1]} " == *" $2 "* ]]
}

# The record member of a library, one line per entry: its section holds
# text alone, as the README reads it.
record() {
    local member=$scratch/record.$$.o
    arm-none-eabi-ar p "$1" rts_record.o >"$member"
    arm-none-eabi-objcopy -O binary -j .rtsmith.record "$member" "$member.txt"
    [ "$(tr -d '\0' <"$member.txt" | wc -c)" = "$(wc -c <"$member.txt")" ] ||
        fail "the record of $1 holds a NUL byte"
    cat "$member.txt"
    rm -f "$member" "$member.txt"
}
