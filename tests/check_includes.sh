#!/bin/bash
# The tool uses the engine as any application does: its files include the
# public headers and the tool's own, and the image layer takes nothing of
# the engine but its pixel-format table. The build keeps the engine's
# folders off the tool's include path; this check says so by name, and
# holds the image layer, which sees that folder for its one header.
set -u
root=${1:?usage: check_includes.sh SOURCE_ROOT}
status=0

# check FOLDER ALLOWED_REGEX: every quoted include in FOLDER matches.
check() {
    local folder=$1 allowed=$2 file line
    for file in "$root/$folder"/*.cpp "$root/$folder"/*.h; do
        [ -e "$file" ] || continue
        while IFS= read -r line; do
            local name=${line#*\"}
            name=${name%%\"*}
            if ! [[ $name =~ $allowed ]]; then
                echo "${file#"$root"/}: includes \"$name\"" >&2
                status=1
            fi
        done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
    done
}

public='untilt\.h|untilt_page\.h'
check tools/untilt "^($public|untilt/[a-z_]+\.h|imageio/[a-z_]+\.h|pdf/[a-z_]+\.h)\$"
check tools/imageio "^($public|imageio/[a-z_]+\.h|formats/pixel_formats\.h)\$"
check tools/pdf "^($public|imageio/[a-z_]+\.h|pdf/[a-z_]+\.h)\$"
exit $status
