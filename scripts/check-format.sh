#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source differs from .clang-format. The formatter is
# Debian's clang-format 14 (package clang-format-14): another version formats some lines otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${OBS_CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "check-format: $fmt not found (scripts/bootstrap.sh --tests installs it)"; exit 1; }
if git rev-parse --git-dir >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -path '*/node_modules' -prune -o \
        -type f \( -name '*.cpp' -o -name '*.h' \) -print)
fi
# clang-format names each differing file in its report ("FILE:LINE:COL: error: ...").
report=$(mktemp)
trap 'rm -f "$report"' EXIT
rc=0
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$fmt" --dry-run --Werror \
    >"$report" 2>&1 || rc=$?
mapfile -t bad < <(sed -n -E 's/^(.+):[0-9]+:[0-9]+: error: .*/\1/p' "$report" | sort -u)
if [ "$rc" -ne 0 ] && ((${#bad[@]} == 0)); then
    echo "check-format: $fmt failed:"
    cat "$report"
    exit 1
fi
if ((${#bad[@]})); then
    echo "check-format: these differ from .clang-format (fix with: $fmt -i FILE)"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
