# shellcheck shell=bash
# Sourced by scripts/setup: which supported Debian release this is, and the name that release
# gives each package setup installs, from the table scripts/debian-packages. Builtins only (no
# process started): setup resolves its list before its fast path.

# debian_release OS_RELEASE TABLE: sets REPLY to the release's codename when the system OS_RELEASE
# describes (an os-release file) is Debian, or a system made from it, of a release TABLE names;
# otherwise returns 1 with REPLY a sentence naming what was found and the releases supported.
debian_release() {
  local file=$1 table=$2 key value id="" like="" codename="" pretty="" supported
  local -a releases numbers
  debian_table_header "$table" || { REPLY="setup: cannot read its package table $table"; return 1; }
  releases=("${debian_table_releases[@]}")
  numbers=("${debian_table_numbers[@]}")
  if [ -r "$file" ]; then
    while IFS='=' read -r key value || [ -n "$key" ]; do
      value=${value%\"}
      value=${value#\"}
      case $key in
        ID) id=$value ;;
        ID_LIKE) like=$value ;;
        VERSION_CODENAME) codename=$value ;;
        PRETTY_NAME) pretty=$value ;;
      esac
    done <"$file"
  fi
  if [[ $id == debian || " $like " == *" debian "* ]]; then
    local release
    for release in "${releases[@]}"; do
      if [ "$codename" = "$release" ]; then
        REPLY=$release
        return 0
      fi
    done
  fi
  supported=""
  local i
  for i in "${!releases[@]}"; do
    if ((i)); then
      if ((i == ${#releases[@]} - 1)); then supported+=" and "; else supported+=", "; fi
    fi
    supported+="Debian ${numbers[i]} (${releases[i]})"
  done
  if [ -r "$file" ]; then
    REPLY="setup: this system is ${pretty:-unnamed}${codename:+ ($codename)}, not a release setup supports"
  else
    REPLY="setup: this system does not say what it is ($file is missing), so setup cannot choose its packages"
  fi
  REPLY+=$'\n'"setup: supported: $supported; their package names are in scripts/debian-packages"
  return 1
}

# debian_table_header TABLE: sets debian_table_releases (the "release" row's codenames) and
# debian_table_numbers (the "debian" row's version numbers).
debian_table_header() {
  local -a row
  debian_table_releases=()
  debian_table_numbers=()
  [ -r "$1" ] || return 1
  while read -r -a row || ((${#row[@]})); do
    case ${row[0]:-} in
      release) debian_table_releases=("${row[@]:1}") ;;
      debian) debian_table_numbers=("${row[@]:1}") ;;
    esac
  done <"$1"
  ((${#debian_table_releases[@]})) && ((${#debian_table_numbers[@]} == ${#debian_table_releases[@]}))
}

# debian_names TABLE RELEASE NAME...: sets debian_names_resolved to the names RELEASE gives the
# packages setup calls NAME..., in that order. A name the table has no row for, or no name in
# RELEASE for, is a fault of the table: returns 1 with REPLY naming them all.
debian_names() {
  local table=$1 release=$2 column=0 i name
  shift 2
  local -a row
  local -A names=()
  debian_names_resolved=()
  [ -r "$table" ] || { REPLY="setup: cannot read its package table $table"; return 1; }
  while read -r -a row || ((${#row[@]})); do
    case ${row[0]:-} in
      "" | "#"*) continue ;;
      release)
        for i in "${!row[@]}"; do [ "${row[i]}" = "$release" ] && column=$i; done
        continue
        ;;
    esac
    ((column)) && [ -n "${row[column]:-}" ] && names[${row[0]}]=${row[column]}
  done <"$table"
  if ! ((column)); then
    REPLY="setup: $table has no column for $release"
    return 1
  fi
  local -a unknown=()
  for name; do
    if [ -z "${names[$name]:-}" ] || [ "${names[$name]}" = - ]; then
      unknown+=("$name")
    else
      debian_names_resolved+=("${names[$name]}")
    fi
  done
  if ((${#unknown[@]})); then
    REPLY="setup: $table gives no name in $release for: ${unknown[*]}"
    return 1
  fi
}
