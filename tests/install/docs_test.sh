#!/usr/bin/env bash
# The man page and the completions made from the option tables hold every option that
# `render --help` prints, and the bash completion completes what a person types.
#   docs_test.sh PROGRAM DOCS_DIR
set -euo pipefail
program=$1
docs=$2
page=$docs/man/obscurandelle-render.1
bash_file=$docs/completions/obscurandelle
zsh_file=$docs/completions/_obscurandelle
fail() { echo "FAIL: $*" >&2; status=1; }
status=0

help=$(env -u OBSCURANDELLE_EFFECT "$program" render --help)
mapfile -t longs < <(grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9]' <<<"$help" | sort -u)
mapfile -t shorts < <(grep -oE -- '(^|[ ,])-[a-zA-Z]([ ,]|$)' <<<"$help" | tr -d ' ,' | sort -u)
((${#longs[@]} > 20)) || fail "render --help lists only ${#longs[@]} long options: $help"
grep -qF -- '--render' <<<"$help" || fail "render --help has no effect parameters: $help"
for o in "${longs[@]}" "${shorts[@]}"; do
    grep -qF -- "\\fB${o//-/\\-}\\fR" "$page" || fail "$o is not in $page"
    grep -qE -- "(^|[ '|])$o([ '|)]|$)" "$bash_file" || fail "$o is not in the bash completion"
    grep -qF -- "'$o[" "$zsh_file" || fail "$o is not in the zsh completion"
done

# What bash offers for the words typed so far, the last one being completed.
complete_words() {
    (
        cd "$work"
        # shellcheck source=/dev/null
        source "$bash_file"
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _obscurandelle
        printf '%s\n' "${COMPREPLY[@]}" | sort
    )
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/shots"
touch "$work/layer.png" "$work/layer.EXR" "$work/notes.txt" "$work/effect.so"

check() { # expected words, then the words typed
    local want=$1
    shift
    local got
    got=$(complete_words "$@" | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "completing '$*' gave '$got', not '$want'"
}
check "--render " obscurandelle render layer.png --ren
check "glass-edge " obscurandelle render layer.png --render gl
check "rebeccapurple " obscurandelle render layer.png --shadow-color rebecca
check "layer.EXR layer.png shots " obscurandelle render ""
check "effect.so shots " obscurandelle render layer.png --effect ""
check "render " obscurandelle ren
check "slurm status " obscurandelle farm s

if command -v man >/dev/null; then
    for f in "$docs"/man/*.1; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$f: $warnings"
    done
fi
[ "$status" -eq 0 ] && echo "every option of render --help is in the page and the completions"
exit "$status"
