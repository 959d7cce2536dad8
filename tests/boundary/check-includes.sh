#!/usr/bin/env bash
# Includes run one way: the text layer includes nothing else of the library,
# the platform layer only the text layer, and neither includes the engine, the
# session or the library's top level.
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

[ "$status" -eq 0 ] && echo "includes run one way"
exit "$status"
