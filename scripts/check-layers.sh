#!/usr/bin/env bash
# Fails when an include in src/ points up a layer: every top folder of src/
# has a layer number, and a file may include only its own layer or lower
# ones. The library (layers 0-5) never includes gui/ or bin/ (layer 6);
# inside gui/, shell/ is the window and the pages are folders of their own.
# Includes are written relative to src/ ("lib/json.hpp"); system and
# third-party headers (<...>) are not checked.
set -euo pipefail
src=$(cd "$(dirname "$0")/../src" && pwd)

declare -A layer=(
    [lib]=0
    [scope]=1
    [config]=2 [manifest]=2 [profiles]=2 [gale]=2
    [ts]=3 [mods]=3 [cfgfiles]=3 [remote]=3 [auth]=3
    [scan]=4 [push]=4 [pull]=4 [schedule]=4 [profile_code]=4
    [launch]=5 [steam_locator]=5 [diagnostics]=5
    [gui]=6 [bin]=6
)

status=0
for dir in "$src"/*/; do
    name=$(basename "$dir")
    if [[ -z "${layer[$name]+set}" ]]; then
        echo "src/$name: folder has no layer (add it to scripts/check-layers.sh)"
        status=1
    fi
done

while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    from=${rel%%/*}
    [[ -n "${layer[$from]+set}" ]] || continue
    while IFS=: read -r line target; do
        to=${target%%/*}
        if [[ -z "${layer[$to]+set}" ]]; then
            # A sibling header named without its folder, or an unknown root.
            [[ "$target" == */* ]] || continue
            echo "src/$rel:$line: includes \"$target\" from a folder with no layer"
            status=1
            continue
        fi
        if (( layer[$to] > layer[$from] )) || { [[ $to == gui || $to == bin ]] && [[ $from != gui && $from != bin ]]; }; then
            echo "src/$rel:$line: \"$target\" (layer ${layer[$to]}) is above $from (layer ${layer[$from]})"
            status=1
        fi
        if [[ $from == gui && $to == bin ]] || [[ $from == bin && $to == gui ]]; then
            echo "src/$rel:$line: the programs do not include each other's parts (\"$target\")"
            status=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0)

if (( status == 0 )); then echo "layers: every include points down or across"; fi
exit $status
