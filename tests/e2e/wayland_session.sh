#!/usr/bin/env bash
# Runs an end-to-end script against the native Linux host in a Wayland session of its own:
#   wayland_session.sh HOST_CMD SCRIPT [ARGS...]
# A headless sway (no GPU: the pixman renderer; one 1280x720 output named HEADLESS-1), PipeWire
# with its session manager, and a screen-sharing portal, all on a private session bus
# (dbus-run-session), with private configuration, state and runtime folders. ZC_WL_PORTAL picks
# the portal:
#   standin (default)  tools/portal-standin: the portal conversation answered at once, a
#                      PipeWire stream of the output made from grim's screenshots, and a log of
#                      every call ($ZC_WL_SESSION/portal.log). The bus starts no other service.
#   wlr                xdg-desktop-portal with its wlroots backend set to share the output
#                      without a prompt. Its 0.7 release streams only where the compositor
#                      also offers DMA-BUF, which pixman does not: it needs a GPU renderer
#                      (ZC_WL_RENDERER, e.g. gles2, with a render node). sway refuses to run as root, so a test started as
# root runs the session as the unprivileged user "zcwayland" (created when missing).
# The script gets what linux_session.sh gives (ZC_HOST_CMD, XDG_* folders, the recording
# xdg-open, the adb stand-in) and ZC_WL_SESSION, the session's folder, where each service's log
# ("sway.log", "pipewire.log", ...) is kept, and two commands on PATH: zc-portal-stop ends the
# portal's service as a crash would, zc-portal-start brings it back (for the wlr portal, the bus
# starts it again by itself at the next call).
set -euo pipefail
stage=host
if [ "${1:-}" = "--as-user" ] || [ "${1:-}" = "--on-bus" ]; then stage=${1#--}; shift; fi
host_cmd=$(realpath "${1:?usage: wayland_session.sh HOST_CMD SCRIPT [ARGS...]}")
script=$(realpath "${2:?usage: wayland_session.sh HOST_CMD SCRIPT [ARGS...]}")
shift 2
self=$(realpath "$0")

for t in sway pipewire wireplumber dbus-run-session grim; do
  command -v $t >/dev/null || { echo "wayland_session: $t is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
done
for t in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
  [ -x $t ] || { echo "wayland_session: $t is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
done

if [ "$stage" = host ]; then
  [ -x "$host_cmd" ] || { echo "wayland_session: $host_cmd is not built" >&2; exit 1; }
  session=$(mktemp -d /tmp/zc-wayland-session.XXXXXX)
  # ZC_WL_KEEP=DIR: the session's logs are copied there at the end.
  trap '[ -n "${ZC_WL_KEEP:-}" ] && mkdir -p "$ZC_WL_KEEP" && cp "$session"/*.log "$ZC_WL_KEEP"/ 2>/dev/null; rm -rf "$session"' EXIT
  keep=(PATH="$PATH" ZC_WL_PORTAL="${ZC_WL_PORTAL:-standin}" ZC_WL_RENDERER="${ZC_WL_RENDERER:-pixman}" ZC_XDPW_DEBUG="${ZC_XDPW_DEBUG:-}" ZC_TRACE="${ZC_TRACE:-}" ZC_TOP="${ZC_TOP:-}" ZC_BUILD="${ZC_BUILD:-}" ZC_ZCVIEW="${ZC_ZCVIEW:-}" ZC_WL_SESSION="$session")
  if [ "$(id -u)" = 0 ]; then
    id zcwayland >/dev/null 2>&1 || useradd --system --create-home --home-dir /var/lib/zcwayland --shell /usr/sbin/nologin zcwayland
    chown zcwayland: "$session"
    set +e
    runuser -u zcwayland -- env -i "${keep[@]}" bash "$self" --as-user "$host_cmd" "$script" "$@"
    rc=$?
  else
    set +e
    env -i "${keep[@]}" bash "$self" --as-user "$host_cmd" "$script" "$@"
    rc=$?
  fi
  exit $rc
fi

session=${ZC_WL_SESSION:?}
if [ "$stage" = as-user ]; then
  mkdir -p "$session/config/xdg-desktop-portal-wlr" "$session/state" "$session/run" "$session/bin" "$session/home"
  chmod 700 "$session/run"
  export HOME="$session/home" XDG_CONFIG_HOME="$session/config" XDG_STATE_HOME="$session/state" \
    XDG_RUNTIME_DIR="$session/run" XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
  # The portal backend shares the one output without asking anyone.
  printf '%s\n' '[screencast]' 'chooser_type=none' 'output_name=HEADLESS-1' >"$session/config/xdg-desktop-portal-wlr/config"
  if [ "$ZC_WL_PORTAL" = standin ]; then
    # A bus that starts nothing by itself: no real portal can take the stand-in's name.
    cat >"$session/bus.conf" <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
    exec dbus-run-session --config-file="$session/bus.conf" -- bash "$self" --on-bus "$host_cmd" "$script" "$@"
  fi
  exec dbus-run-session -- bash "$self" --on-bus "$host_cmd" "$script" "$@"
fi

# On the private bus.
pids=()
finish() {
  local p
  if [ -s "$session/portal.pid" ]; then
    kill "$(cat "$session/portal.pid")" 2>/dev/null || true
  fi
  for ((p = ${#pids[@]} - 1; p >= 0; p--)); do
    kill "${pids[p]}" 2>/dev/null || true
    wait "${pids[p]}" 2>/dev/null || true
  done
}
trap finish EXIT

cat >"$session/sway.conf" <<'SWAY'
output HEADLESS-1 resolution 1280x720 position 0 0 bg #203858 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
for_window [app_id="foot"] floating enable, resize set 640 300, move position 120 90
SWAY
WLR_BACKENDS=headless WLR_RENDERER=$ZC_WL_RENDERER WLR_LIBINPUT_NO_DEVICES=1 sway -c "$session/sway.conf" >"$session/sway.log" 2>&1 &
pids+=($!)
echo $! >"$session/sway.pid"
sock=""
for _ in $(seq 1 100); do
  sock=$(cd "$XDG_RUNTIME_DIR" && ls wayland-? 2>/dev/null | head -n 1) || true
  [ -n "$sock" ] && ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock >/dev/null 2>&1 && break
  sleep 0.05
done
[ -n "$sock" ] || { echo "wayland_session: sway did not start: $(cat "$session/sway.log")" >&2; exit 1; }
export WAYLAND_DISPLAY=$sock
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
export SWAYSOCK
unset DISPLAY
# A portal the bus starts again (after a test ended one) must find the same session.
dbus-update-activation-environment WAYLAND_DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_CONFIG_HOME XDG_RUNTIME_DIR

# Only virtual devices: the session manager stays off the machine's sound cards and cameras.
mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' 'libcamera_monitor.enabled = false' \
  >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-virtual-only.lua"
echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-virtual-only.lua"
pipewire >"$session/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$session/wireplumber.log" 2>&1 &
pids+=($!)
portal_up() {
  busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    org.freedesktop.portal.ScreenCast AvailableSourceTypes >/dev/null 2>&1
}
if [ "$ZC_WL_PORTAL" = standin ]; then
  standin="${ZC_BUILD:?}/tools/portal-standin/portal-standin"
  [ -x "$standin" ] || { echo "wayland_session: $standin is not built" >&2; exit 1; }
  cat >"$session/bin/zc-portal-start" <<START
#!/bin/sh
"$standin" "$session/portal.log" --screen-command 'grim -t ppm -' --size 1280x720 >>"$session/portal-standin.log" 2>&1 &
echo \$! >"$session/portal.pid"
START
  cat >"$session/bin/zc-portal-stop" <<STOP
#!/bin/sh
kill -KILL "\$(cat "$session/portal.pid")"
STOP
else
  /usr/libexec/xdg-desktop-portal-wlr ${ZC_XDPW_DEBUG:+-l DEBUG} >"$session/xdpw.log" 2>&1 &
  pids+=($!)
  echo $! >"$session/xdpw.pid"
  /usr/libexec/xdg-desktop-portal >"$session/xdp.log" 2>&1 &
  pids+=($!)
  printf '%s\n' '#!/bin/sh' 'true' >"$session/bin/zc-portal-start"
  printf '%s\n' '#!/bin/sh' "kill -KILL \"\$(cat '$session/xdpw.pid')\"" >"$session/bin/zc-portal-stop"
fi
chmod +x "$session/bin/zc-portal-start" "$session/bin/zc-portal-stop"
"$session/bin/zc-portal-start"
for _ in $(seq 1 100); do portal_up && break; sleep 0.1; done
portal_up || { echo "wayland_session: the screen-sharing portal did not start: $(cat "$session"/*.log)" >&2; exit 1; }

cat >"$session/bin/xdg-open" <<'OPENER'
#!/bin/sh
echo "$@" >>"$ZC_XDG_OPEN_LOG"
OPENER
chmod +x "$session/bin/xdg-open"
cp "${ZC_TOP:?}/tools/adb-standin/adb" "$session/bin/adb"
export ZC_XDG_OPEN_LOG="$session/xdg-open.log"
export PATH="$session/bin:$PATH"
export ZC_HOST_CMD="$host_cmd"
export ZC_NATIVE_SESSION=1
set +e
bash ${ZC_TRACE:+-x} "$script" "$@"
rc=$?
set -e
exit $rc
