#!/usr/bin/env bash
# Fails when the shared library's dynamic symbol table holds an ICU symbol, or
# a symbol of namespace tavelo whose name is not made of names that the public
# headers declare (an internal function, an anonymous namespace).
#   check-exports.sh <shared library> <public include folder>...
set -euo pipefail
library=$1
shift

# Every identifier of the public headers, comments left out.
declared=$(mktemp)
trap 'rm -f "$declared"' EXIT
find "$@" -name '*.hpp' -print0 |
  xargs -0 -n1 "${CXX:-c++}" -fpreprocessed -dD -E -P 2>/dev/null |
  grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u >"$declared"

symbols=$(nm -D --defined-only -C "$library" | cut -d' ' -f3-)
[ -n "$symbols" ] || { echo "no exported symbols in $library"; exit 1; }

status=0
if icu=$(grep -E '(^|[^A-Za-z0-9_])(icu(_[0-9]+)?::|u_[a-z]|ubrk_|uregex_|unorm2_)' <<<"$symbols"); then
  echo "ICU symbols exported:"; echo "$icu"; status=1
fi
if anonymous=$(grep -F 'tavelo::(anonymous namespace)' <<<"$symbols"); then
  echo "symbols of an anonymous namespace exported:"; echo "$anonymous"; status=1
fi
# Each tavelo:: name in a symbol, split into its components.
while IFS= read -r symbol; do
  for name in $(grep -oE 'tavelo(::[A-Za-z_][A-Za-z0-9_]*)+' <<<"$symbol" | sort -u); do
    for component in ${name//::/ }; do
      [ "$component" = tavelo ] && continue
      if ! grep -qx "$component" "$declared"; then
        echo "not declared by a public header: $component in $symbol"
        status=1
      fi
    done
  done
done < <(grep -F 'tavelo::' <<<"$symbols")
[ "$status" -eq 0 ] && echo "$(wc -l <<<"$symbols") exported symbols, all public"
exit "$status"
