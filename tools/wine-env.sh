# Sourced: sets up a private, reused wine prefix inside a build folder.
# Usage: source tools/wine-env.sh BUILD_DIR; wine_start; ...; wine_stop
wine_build_dir=$(cd "$1" && pwd)  # wine needs an absolute prefix
export WINEPREFIX="$wine_build_dir/wineprefix"
export WINEDEBUG=-all

wine_start() {
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$WINEPREFIX" "$wine_build_dir/winehome"
    HOME="$wine_build_dir/winehome" wineboot -i </dev/null >/dev/null 2>&1
    # Let the boot's server save the registry and exit: a server that is
    # still running makes `wineserver -p` below fail.
    wineserver -w </dev/null >/dev/null 2>&1
  fi
  # A persistent server and one warm-up process keep each test at ~0.1 s
  # and stop ctest from hanging on wine's inherited pipes. (Status 2: one is
  # running already, e.g. left by an interrupted run; it serves as well.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
