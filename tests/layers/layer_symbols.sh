#!/usr/bin/env bash
# usage: layer_symbols.sh LIBRARY...  (the layers' static libraries, lowest first)
#
# The include check sees only what a file includes; a header of a lower layer can still declare a
# function that a higher layer defines, and the static libraries would link it without a word.
# This reads the libraries themselves: every symbol of ours that a layer uses must be defined in
# that layer or one below it.
set -euo pipefail

defined_in() { nm -g --defined-only "$1" 2>/dev/null | awk 'NF == 3 { print $3 }' | grep '5pelko' | sort -u; }
undefined_in() { nm -g --undefined-only "$1" 2>/dev/null | awk '{ print $NF }' | grep '5pelko' | sort -u; }

libraries=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for index in "${!libraries[@]}"; do
    defined_in "${libraries[$index]}" >"$work/defined.$index"
done

failed=0
for index in "${!libraries[@]}"; do
    for ((j = 0; j <= index; j++)); do cat "$work/defined.$j"; done | sort -u >"$work/below"
    undefined_in "${libraries[$index]}" | comm -23 - "$work/below" >"$work/missing"
    : >"$work/above"
    for ((j = index + 1; j < ${#libraries[@]}; j++)); do
        comm -12 "$work/missing" "$work/defined.$j" | sed "s|^|$(basename "${libraries[$j]}") |" >>"$work/above"
    done
    if [[ -s "$work/above" ]]; then
        failed=1
        echo "$(basename "${libraries[$index]}") uses what a later layer defines:"
        while read -r library symbol; do
            echo "    $(echo "$symbol" | c++filt)  (defined in $library)"
        done <"$work/above"
    fi
done
exit "$failed"
