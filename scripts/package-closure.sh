#!/usr/bin/env bash
# The runtime closure of a package, measured in a Debian root (sourced by check-package.sh):
#   measure_install PACKAGE.deb   what apt would install with it here, before it is installed
#   closure_verdict               that, against the closure the product aims at
#   measure_closure NAME          once installed: every package its Depends and Pre-Depends reach,
#                                 those the root already held among them
# Each prints the count, the installed size (the packages' Installed-Size, in MiB) and the
# largest packages.
closure_max_packages=25
closure_max_mib=50

# "SIZE_KB NAME" lines on stdin: the count, the sum and the largest, after a title.
closure_report() {
    local title=$1 rows
    rows=$(awk NF | sort -rn)
    awk -v title="$title" '{n++; kb += $1} END {printf "%s: %d packages, %.1f MiB installed\n", title, n, kb / 1024}' <<<"$rows"
    head -n 8 <<<"$rows" | awk '{printf "    %7.1f MiB  %s\n", $1 / 1024, $2}'
}

measure_install() {
    local deb=$1 name
    closure_rows=$(apt-get install -s -y --no-install-recommends "$deb" | awk '/^Inst /{print $2}' |
        while read -r name; do
            if [ "$name" = "$(dpkg-deb --field "$deb" Package)" ]; then
                echo "$(dpkg-deb --field "$deb" Installed-Size) $name"
            else
                echo "$(apt-cache show --no-all-versions "$name" |
                    awk '/^Installed-Size:/ {print $2; exit}') $name"
            fi
        done)
    closure_report "closure: what installing $(basename "$deb") brings here" <<<"$closure_rows"
}

closure_verdict() {
    awk -v maxn="$closure_max_packages" -v maxm="$closure_max_mib" \
        '{n++; kb += $1} END {m = kb / 1024
          printf "closure: target <= %d packages and <= %d MiB: %s (%d packages, %.1f MiB)\n",
                 maxn, maxm, (n <= maxn && m <= maxm) ? "met" : "missed", n, m}' <<<"$closure_rows"
}

measure_closure() {
    dpkg-query -W -f='${Package}\t${Installed-Size}\t${Depends}, ${Pre-Depends}\t${Provides}\n' |
        awk -F '\t' -v root="$1" '
        { size[$1] = $2; deps[$1] = $3
          n = split($4, pr, /, */)
          for (i = 1; i <= n; i++) { p = pr[i]; sub(/ .*/, "", p); if (p != "") prov[p] = $1 } }
        END {
          queue[1] = root; seen[root] = 1; head = 1; tail = 1
          while (head <= tail) {
            n = split(deps[queue[head++]], d, /, */)
            for (i = 1; i <= n; i++) {
              m = split(d[i], alt, / *[|] */)
              for (j = 1; j <= m; j++) {
                a = alt[j]; sub(/ .*/, "", a); sub(/:.*/, "", a)
                t = (a in size) ? a : (a in prov) ? prov[a] : ""
                if (t == "") continue
                if (!(t in seen)) { seen[t] = 1; queue[++tail] = t }
                break
              }
            }
          }
          for (p in seen) print size[p], p
        }' | closure_report "closure: everything $1 depends on, the base root's packages too"
}
