#!/usr/bin/env bash
# Each library that build.sh made holds exactly the sources its predicates
# select, records its own predicates, and its objects carry the float ABI,
# the EABI version, the divide and the unwind tables that the predicates ask
# for.
# Usage: members.sh TREE
source "$(dirname "$0")/common.sh"
need_toolchain
tree=$1
src=$tree/lib/src

# The objects of the sources that newlib's own build lists for a folder of
# the maths library (its double, float and long double lists), sorted.
listed_objects() {
    sed -e ':join' -e '/\\$/{N;s/\\\n/ /;b join' -e '}' "$src/$1/Makefile.am" |
        sed -n -E 's/^(src|fsrc|lsrc)[[:space:]]*=//p' | tr -s ' \t' '\n' |
        sed -n 's/\.c$/.o/p'
}
every_library=$( (listed_objects common && listed_objects math && echo rts_record.o) | sort)
complex=$(listed_objects complex | sort)
[ "$(wc -l <<<"$every_library")" -gt 250 ] && [ "$(wc -l <<<"$complex")" -gt 60 ] ||
    fail "newlib's source lists were not read: $every_library $complex"

# One line per member: name, EABI version 5, arguments in VFP registers, FP
# architecture, single precision only, hardware divide, unwind table, code.
abi_summary() {
    arm-none-eabi-readelf -h -S -A -W "$1" | awk '
        function emit() { if (name != "") print name, eabi, vfp_args, fp_arch, sp_only, div, exidx, code }
        /^File: / { emit(); name = $2; sub(/.*\(/, "", name); sub(/\)$/, "", name)
                    eabi = vfp_args = sp_only = div = exidx = code = 0; fp_arch = "none" }
        /Flags:.*Version5 EABI/ { eabi = 1 }
        /Tag_ABI_VFP_args: VFP registers/ { vfp_args = 1 }
        /Tag_FP_arch:/ { fp_arch = $2 }
        /Tag_ABI_HardFP_use: SP only/ { sp_only = 1 }
        /Tag_DIV_use: Allowed/ { div = 1 }
        { sub(/\[ +/, "[") }
        $2 == ".ARM.exidx" { exidx = 1 }
        $2 == ".text" && $6 !~ /^0+$/ { code = 1 }
        END { emit() }'
}

# Whether a member's code holds an instruction.
member_uses() {
    arm-none-eabi-ar p "$1" "$2" >"$scratch/member.o"
    arm-none-eabi-objdump -d "$scratch/member.o" | grep -q -w "$3"
}

flag() {
    if "$@"; then echo 1; else echo 0; fi
}

for library in "${!predicates[@]}"; do
    archive=$tree/lib/$library
    expected=$every_library
    if has "$library" AXU_MATH; then
        expected=$(sort <<<"$expected"$'\n'"$complex")
    fi
    members=$(arm-none-eabi-ar t "$archive" | sort)
    [ "$members" = "$expected" ] ||
        fail "$library members differ: $(diff <(echo "$expected") <(echo "$members") | grep '^[<>]' | head)"

    entries=$(record "$archive")
    grep -q -x "library=$library" <<<"$entries" || fail "$library records: $entries"
    grep -q -x "compiler=$tree/bin/arm-none-eabi-gcc" <<<"$entries" || fail "$library records: $entries"
    recorded=$(sed -n 's/=1$//p' <<<"$entries" | sort)
    [ "$recorded" = "$(tr ' ' '\n' <<<"${predicates[$library]}" | sort)" ] ||
        fail "$library records the predicates $recorded"

    fpu=$( (has "$library" FPU32 || has "$library" FPU64) && echo 1 || echo 0)
    eabi=$(flag has "$library" EABI)
    fp_arch=none
    [ "$fpu" = 0 ] || fp_arch=VFPv3-D16
    vfp_args=$((fpu && eabi))
    sp_only=$(flag has "$library" FPU32)
    div=$(flag has "$library" IDIV)
    while read -r name got_eabi got_vfp_args got_fp_arch got_sp_only got_div exidx code; do
        [ "$got_eabi $got_vfp_args $got_fp_arch $got_sp_only $got_div" = \
            "$eabi $vfp_args $fp_arch $sp_only $div" ] ||
            fail "$library($name): EABI $got_eabi, VFP arguments $got_vfp_args, FP $got_fp_arch," \
                "single precision $got_sp_only, divide $got_div"
        if has "$library" EXCEPTIONS; then
            [ "$exidx" = "$code" ] || fail "$library($name) has code without an unwind table"
        else
            [ "$exidx" = 0 ] || fail "$library($name) has an unwind table"
        fi
    done < <(abi_summary "$archive")

    # With an FPU, the square roots of machine/arm replace the generic ones
    # where the unit has the precision.
    [ "$(flag member_uses "$archive" ef_sqrt.o vsqrt.f32)" = "$fpu" ] ||
        fail "$library: sqrtf and the FPU"
    [ "$(flag member_uses "$archive" e_sqrt.o vsqrt.f64)" = "$(flag has "$library" FPU64)" ] ||
        fail "$library: sqrt and the FPU"
    # The generic routines of common/ define exp where they are asked for;
    # elsewhere the old wrapper of math/ does.
    exp_member=w_exp.o
    has "$library" GENERIC_MATH_COMMON && exp_member=exp.o
    defined_in=$(arm-none-eabi-nm -A --defined-only "$archive" | sed -n 's/.*:\(.*\.o\): *[0-9a-f]* T exp$/\1/p')
    [ "$defined_in" = "$exp_member" ] || fail "$library defines exp in $defined_in"
done
