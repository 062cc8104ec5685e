#!/usr/bin/env bash
# The control page of a Windows host under Wine, or of the native Linux host, driven by headless
# Chromium.
#   tests/e2e/web_browser_test.sh HOST_EXE [OUT_DIR]
# HOST_EXE is dist/Zephyrcast-Host.exe (or any program that serves the page on 127.0.0.1:7430 and
# keeps config.json in %LOCALAPPDATA%\Zephyrcast), or with ZC_HOST_CMD set (inside
# linux_session.sh) the native host, whose config.json is in $XDG_CONFIG_HOME/zephyrcast. Starts it
# with a clean data folder, runs web_browser_test.py against it (the screenshot goes to
# OUT_DIR/web_page.png), and ends it with the page's quit button. Uses the real port 7430, so one
# host at a time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=$(realpath "${1:?usage: web_browser_test.sh HOST_EXE [OUT_DIR]}")
out=$(realpath -m "${2:-$PWD}")
mkdir -p "$out"
export WINEPREFIX="${WINEPREFIX:-$top/.deps/wine}"

if (exec 3<>/dev/tcp/127.0.0.1/7430) 2>/dev/null; then
  echo "web_browser_test: something already listens on 127.0.0.1:7430" >&2
  exit 1
fi

# Runs inside the Wine session: the data folder is wherever Wine puts LOCALAPPDATA.
inner() {
  local appdata data host rc
  if [ -n "${ZC_HOST_CMD:-}" ]; then
    data="$XDG_CONFIG_HOME/zephyrcast"
  else
    appdata=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
    data=$(winepath -u "$appdata\\Zephyrcast" 2>/dev/null)
  fi
  [ -n "$data" ] || { echo "web_browser_test: cannot find the host's data folder" >&2; return 1; }
  rm -rf "$data"
  # The preview needs a desktop that is not black (a black screen is never taken at first).
  xsetroot -solid '#3a6ea5' 2>/dev/null || true
  if [ -n "${ZC_HOST_CMD:-}" ]; then
    "$exe" --background >"$out/web_host.out" 2>&1 &
  else
    wine "$exe" --background >"$out/web_host.out" 2>&1 &
  fi
  host=$!
  set +e
  python3 "$here/web_browser_test.py" --url http://127.0.0.1:7430 --config "$data/config.json" \
    --shot "$out/web_page.png"
  rc=$?
  set -e
  # The quit button ends the host; if a check failed before it, end it here.
  for _ in $(seq 1 50); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$host" 2>/dev/null; then kill "$host" 2>/dev/null || true; fi
  wait "$host" 2>/dev/null || true
  return $rc
}
export -f inner
export exe out here
# Inside a running session (ctest under `make test`) the session's wineserver and display serve;
# the native host's session is linux_session.sh.
if [ -n "${ZC_WINE_SESSION:-}" ] || [ -n "${ZC_HOST_CMD:-}" ]; then
  inner
else
  exec "$top/scripts/wine-env" session bash -c inner
fi
