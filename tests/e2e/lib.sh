# Shared helpers for the end-to-end tests: start the release under Wine, wait for ports, read the log.
set -u
: "${ZC_TOP:?}" "${ZC_DIST:?}"
export WINEPREFIX="${WINEPREFIX:-$ZC_TOP/.deps/wine}"
export WINEDEBUG=-all
HOST_EXE="$ZC_DIST/Zephyrcast-Host.exe"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The host's data folder as Linux sees it (Wine sets LOCALAPPDATA from the prefix).
data_dir() {
  local user; user=$(whoami)
  echo "$WINEPREFIX/drive_c/users/$user/AppData/Local/Zephyrcast"
}

clean_data() { rm -rf "$(data_dir)"; }

# wait_port PORT [SECONDS]: true once something accepts on 127.0.0.1:PORT.
wait_port() {
  local port=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_host_up: the host serves viewers and its page, and its tray icon is on the screen. Without
# a system tray Wine shows the icon in a small window of its own ("Wine System Tray") on the
# desktop, which the host then captures like anything else; tests that compare the screen start
# once it is there.
wait_host_up() {
  local i
  wait_port 7420 60 || fail "viewer port 7420 never accepted"
  wait_port 7430 30 || fail "web port never accepted"
  for ((i = 0; i < 200; i++)); do
    xdotool search --onlyvisible --name '^Wine System Tray$' >/dev/null 2>&1 && break
    sleep 0.1
  done
  xdotool search --onlyvisible --name '^Wine System Tray$' >/dev/null 2>&1 || fail "the tray icon never showed"
  sleep 0.5  # its first paint
}

port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_pid PID SECONDS: waits for a background child of this shell; sets STATUS to its exit
# status, or to "timeout".
wait_pid() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"; STATUS=$?; return 0
    fi
    sleep 0.1
  done
  STATUS=timeout
}

stop_host() {
  curl -s -m 5 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/quit >/dev/null 2>&1 || true
  sleep 1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p >/dev/null 2>&1 || true
  # Restart Wine's services now, detached from any test's output pipe (see scripts/wine-env).
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
