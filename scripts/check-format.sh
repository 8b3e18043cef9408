#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source differs from .clang-format. The formatter is
# Debian's clang-format 14 (package clang-format-14): another version formats some lines otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${OBS_CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "check-format: $fmt not found (scripts/bootstrap.sh installs it)"; exit 1; }
if git rev-parse --git-dir >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -path '*/node_modules' -prune -o \
        -type f \( -name '*.cpp' -o -name '*.h' \) -print)
fi
bad=()
for f in "${files[@]}"; do
    "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
    echo "check-format: these differ from .clang-format (fix with: $fmt -i FILE)"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
