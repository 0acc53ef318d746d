# shellcheck shell=bash
# Sourced by scripts/run, scripts/setup and scripts/build-ui: the checks that let a launch with
# nothing changed skip setup, the application's build and the interface's build. They read file
# dates and stamps with bash's own builtins and start no process: on a loaded machine each
# process started costs tens of milliseconds, and a launch with nothing changed is meant to cost
# little more than the application's own start. Each check errs towards doing the work: a stamp
# missing, unreadable or written for another place counts as out of date.

# Turns on the glob options the walks below need, remembering which were off.
freshness_globs_on() {
  local option
  freshness_globs_were_off=()
  for option in globstar nullglob dotglob; do
    shopt -q "$option" || freshness_globs_were_off+=("$option")
  done
  shopt -s globstar nullglob dotglob
}
freshness_globs_off() {
  if ((${#freshness_globs_were_off[@]})); then shopt -u "${freshness_globs_were_off[@]}"; fi
}

# newer_under STAMP PATH...: whether STAMP is missing, or a path given or any file or folder
# under one (a folder's date changes when an entry is added, removed or renamed) is newer than it.
# A path that does not exist counts as not newer.
newer_under() {
  local stamp=$1 path entry found=1
  shift
  [ -e "$stamp" ] || return 0
  freshness_globs_on
  for path; do
    if [ "$path" -nt "$stamp" ]; then found=0; break; fi
    if [ ! -d "$path" ] || [ -L "$path" ]; then continue; fi
    for entry in "$path"/**; do
      if [ "$entry" -nt "$stamp" ]; then found=0; break 2; fi
    done
  done
  freshness_globs_off
  return "$found"
}

# first_in_path NAME: sets REPLY to the first NAME in PATH (as `command -v` finds it), or "none".
first_in_path() {
  local dir
  local -a dirs
  IFS=: read -r -a dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    dir=${dir:-.}
    if [ -x "$dir/$1" ] && [ ! -d "$dir/$1" ]; then
      REPLY=$dir/$1
      return 0
    fi
  done
  REPLY=none
  return 1
}

# setup_stamp_text ROOT PACKAGE...: what scripts/setup records once everything is in place: the
# checkout and the Node.js found first, then the package list.
setup_stamp_text() {
  local root=$1
  shift
  first_in_path node || true
  printf '%s %s\n%s\n' "$root" "$REPLY" "$*"
}

# setup_current ROOT STAMP [PACKAGE...]: whether the setup recorded in STAMP still holds: made for
# this checkout with the Node.js found first now, the same package list when one is given (the
# list lives in scripts/setup, whose date counts besides), and nothing it depends on newer than
# it: the system's package database, the interface's lock, the Node.js binary, the setup scripts
# and the table of the releases' package names.
setup_current() {
  local root=$1 stamp=$2 place="" packages="" file
  shift 2
  [ -f "$stamp" ] || return 1
  { read -r place && read -r packages; } <"$stamp" || return 1
  first_in_path node || true
  [ "$place" = "$root $REPLY" ] || return 1
  if (($#)) && [ "$packages" != "$*" ]; then return 1; fi
  for file in /var/lib/dpkg/status "$root/ui/package-lock.json" "$REPLY" \
    "$root/scripts/setup" "$root/scripts/debian-node.sh" "$root/scripts/node-engines.mjs" \
    "$root/scripts/freshness.sh" "$root/scripts/debian-release.sh" "$root/scripts/debian-packages"; do
    [ "$stamp" -nt "$file" ] || return 1
  done
}

# build_current ROOT BUILD_DIR: whether the application in BUILD_DIR was built by scripts/run
# from this checkout with no source, build file or build script newer than that build, nor a
# system package (a library or the compiler) installed or updated since. Ninja would find the
# same, after a CMake run and a walk of the build graph that take a second.
build_current() {
  local root=$1 build_dir=$2 recorded=""
  local stamp=$build_dir/.quorvane-built
  [ -x "$build_dir/quorvane" ] && [ -f "$stamp" ] || return 1
  read -r recorded <"$stamp" || return 1
  [ "$recorded" = "$root" ] || return 1
  ! newer_under "$stamp" "$root/src" "$root/tools" "$root/CMakeLists.txt" "$root/scripts/build" \
    "$root/scripts/run" "$root/scripts/freshness.sh" /var/lib/dpkg/status
}

# What in ui/ the page is not built from: the installed packages (they follow the lock, which
# counts), build output, the tests and their results.
ui_not_inputs=(node_modules dist tests test-results)

# ui_inputs ROOT: sets the array ui_input_paths to the top-level entries of ROOT/ui the page is
# built from.
ui_inputs() {
  local entry name skip
  ui_input_paths=()
  freshness_globs_on
  for entry in "$1"/ui/*; do
    name=${entry##*/}
    for skip in "${ui_not_inputs[@]}"; do [ "$name" = "$skip" ] && continue 2; done
    ui_input_paths+=("$entry")
  done
  freshness_globs_off
}

# ui_current ROOT OUT: whether OUT/dist holds a build of ROOT/ui that scripts/build-ui checked
# with none of the page's inputs newer than that check.
ui_current() {
  local root=$1 out=$2 recorded=""
  local stamp=$out/.sources-checked
  [ -f "$out/dist/index.html" ] && [ -f "$stamp" ] || return 1
  read -r recorded <"$stamp" || return 1
  [ "$recorded" = "$root" ] || return 1
  # ui/ itself (not what is under it): its date changes when an entry is added, removed or renamed.
  [ ! "$root/ui" -nt "$stamp" ] || return 1
  ui_inputs "$root"
  ! newer_under "$stamp" "${ui_input_paths[@]}"
}
