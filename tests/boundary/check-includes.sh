#!/usr/bin/env bash
# Includes run one way: the text layer includes nothing else of the library,
# the platform layer only the text layer, and neither includes the engine, the
# session, the theme or the library's top level. The theme includes only the
# text and platform layers, nothing of the engine and nothing of Qt; the Qt
# layer (ui/) includes the theme and nothing else of the library, and nothing
# outside ui/ includes it or Qt.
#   check-includes.sh <source root>
set -uo pipefail
root=$1
status=0

# check <folder> <allowed include prefixes...>: every #include of a library
# header from <folder> must start with one of the prefixes. Standard and
# third-party headers (<...> outside tavelo/) are always allowed.
check() {
  local folder=$1
  shift
  [ -d "$root/$folder" ] || return 0
  while IFS= read -r hit; do
    local file=${hit%%:*} rest=${hit#*:}
    local line=${rest%%:*} text=${rest#*:}
    local target
    target=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/p' <<<"$text")
    [ -n "$target" ] || continue
    if [[ "$text" =~ \<  && "$target" != tavelo/* ]]; then continue; fi
    local ok=0
    for prefix in "$@"; do [[ "$target" == "$prefix"* ]] && ok=1; done
    if [ "$ok" -eq 0 ]; then
      echo "${file#"$root"/}:$line includes $target"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$root/$folder")
}

shared=(tavelo/Export.hpp tavelo/ProductSettings.hpp)
check src/Text "${shared[@]}" tavelo/Text/ Text/
check include/tavelo/Text tavelo/Export.hpp tavelo/Text/
check src/Platform "${shared[@]}" tavelo/Text/ tavelo/Platform/ Text/ Platform/
check include/tavelo/Platform tavelo/Export.hpp tavelo/Text/ tavelo/Platform/
check src/Theme "${shared[@]}" tavelo/Text/ tavelo/Platform/ tavelo/Theme/ Text/ Platform/ Theme/
check include/tavelo/Theme tavelo/Export.hpp tavelo/Text/ tavelo/Platform/ tavelo/Theme/
check ui tavelo/Export.hpp tavelo/Theme/ tavelo/ui/

# Qt headers: <QtQuick/...>, <QQuickItem>, <qobject.h> and the like.
while IFS= read -r hit; do
  echo "${hit#"$root"/} includes Qt or the Qt layer outside ui/"
  status=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*>|q[a-z]+\.h>|tavelo/ui/)' \
           "$root/src" "$root/include")

[ "$status" -eq 0 ] && echo "includes run one way"
exit "$status"
