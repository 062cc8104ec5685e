#!/usr/bin/env bash
# The installer under Wine: a silent install puts every file of the release in place byte for
# byte, with the shortcuts, the uninstall entry and exactly two firewall rules (recorded by a
# stand-in netsh); the installed host serves viewers; an install over a running host ends it
# first and keeps the user's settings; the silent uninstall takes back all of it.
. "$(dirname "$0")/lib.sh"
: "${ZC_BUILD:?}"
setup="$ZC_BUILD/Zephyrcast-Setup.exe"
release="$ZC_BUILD/dist"
standin="$ZC_BUILD/tools/netsh-standin/netsh.exe"
[ -f "$setup" ] || fail "no installer at $setup"
[ -f "$standin" ] || fail "no netsh stand-in at $standin"

drive="$WINEPREFIX/drive_c"
inst="$drive/Program Files/Zephyrcast"
win_inst='C:\Program Files\Zephyrcast'
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Zephyrcast.lnk"
desktop="$drive/users/Public/Desktop/Zephyrcast.lnk"
uninstkey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zephyrcast'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
netsh="$drive/windows/system32/netsh.exe"
record="$drive/netsh-record.txt"
export ZC_NETSH_RECORD='C:\netsh-record.txt'
# Wine prefers its built-in programs to files in system32; the stand-in must win.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}netsh.exe=n"

user=$(whoami)
vrpath="$drive/users/$user/AppData/Local/openvr/openvrpaths.vrpath"
stop_host
cp "$netsh" "$netsh.zc-real"
[ -f "$vrpath" ] && cp "$vrpath" "$vrpath.zc-test"
restore() {
  stop_host
  [ -f "$netsh.zc-real" ] && mv -f "$netsh.zc-real" "$netsh"
  rm -f "$vrpath" "$vrpath.zc.bak"
  [ -f "$vrpath.zc-test" ] && mv -f "$vrpath.zc-test" "$vrpath"
  rm -rf "$inst" "$record" "$menu" "$desktop"
  wine reg delete "$uninstkey" /f >/dev/null 2>&1 || true
  wine reg delete "$runkey" /v Zephyrcast /f >/dev/null 2>&1 || true
}
trap restore EXIT
cp "$standin" "$netsh"
rm -rf "$inst" "$record"
clean_data

reg_has() { wine reg query "$@" >/dev/null 2>&1; }

echo "== silent install"
wine "$setup" /S >/dev/null 2>&1 || fail "installer status $?"
[ -d "$inst" ] || fail "nothing installed in $inst"
(cd "$release" && find . -type f | sort) >"$WINEPREFIX/zc-release-files"
while read -r f; do
  cmp -s "$release/$f" "$inst/$f" || fail "installed $f differs from the release"
done <"$WINEPREFIX/zc-release-files"
[ -f "$inst/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$menu" ] || fail "no Start-menu shortcut"
[ -f "$desktop" ] || fail "no desktop shortcut"
entry=$(wine reg query "$uninstkey" 2>/dev/null | tr -d '\r')
for want in "DisplayName    REG_SZ    Zephyrcast" "DisplayVersion    REG_SZ    1.9.7" "Publisher    REG_SZ    Zephyrcast" \
            "UninstallString    REG_SZ    \"$win_inst\\Uninstall.exe\"" "EstimatedSize    REG_DWORD"; do
  grep -qF "$want" <<<"$entry" || fail "uninstall entry lacks '$want': $entry"
done
reg_has "$runkey" /v Zephyrcast && fail "Start with Windows is off by default, yet a Run value was written"

rules=$(tr -d '\r' <"$record")
expected="advfirewall firewall add rule name=Zephyrcast Host viewers (TCP 7420) dir=in action=allow program=$win_inst\\Zephyrcast-Host.exe enable=yes protocol=TCP localport=7420 remoteip=localsubnet profile=any
advfirewall firewall add rule name=Zephyrcast Host discovery (UDP 7421) dir=in action=allow program=$win_inst\\Zephyrcast-Host.exe enable=yes protocol=UDP localport=7421 remoteip=localsubnet profile=any"
[ "$rules" = "$expected" ] || fail "firewall commands:
$rules
expected:
$expected"

echo "== the installed host serves viewers"
wine "$inst/Zephyrcast-Host.exe" >/dev/null 2>&1 &
wait_port 7420 60 || fail "the installed host never opened 7420"
wait_port 7430 30 || fail "the installed host never opened 7430"
config="$(data_dir)/config.json"
[ -f "$config" ] || fail "no config.json"
pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$config")
[ -n "$pin" ] || fail "no PIN in config.json"

echo "== install over the running host"
rm -f "$record"
wine "$setup" /S >/dev/null 2>&1 || fail "second installer status $?"
port_closed 7420 || fail "the running host was not ended by the upgrade"
grep -q "\"pin\": \"$pin\"" "$config" || fail "the upgrade lost config.json: $(cat "$config" 2>/dev/null)"
while read -r f; do
  cmp -s "$release/$f" "$inst/$f" || fail "after the upgrade $f differs from the release"
done <"$WINEPREFIX/zc-release-files"
[ "$(grep -c 'firewall add rule' "$record")" = 2 ] || fail "the upgrade's rules: $(cat "$record")"
[ "$(grep -c 'firewall delete rule' "$record")" = 2 ] || fail "the upgrade left the old rules: $(cat "$record")"

echo "== silent uninstall"
# SteamVR's list of driver folders names this installation's and another driver.
mkdir -p "$(dirname "$vrpath")"
rm -f "$vrpath.zc.bak"
cat >"$vrpath" <<'JSON'
{"config": ["C:\\Steam\\config"], "external_drivers": ["D:\\Drivers\\other", "C:\\Program Files\\Zephyrcast\\vrdriver\\zephyrcast"], "version": 1.50}
JSON
cp "$vrpath" "$WINEPREFIX/zc-vrpath-before"
wine reg add "$runkey" /v Zephyrcast /t REG_SZ /d "\"$win_inst\\Zephyrcast-Host.exe\" --background" /f >/dev/null 2>&1
wine "$inst/Zephyrcast-Host.exe" >/dev/null 2>&1 &
wait_port 7420 60 || fail "the host did not start again"
rm -f "$record"
wine "$inst/Uninstall.exe" /S >/dev/null 2>&1 || fail "uninstaller status $?"
# The uninstaller runs from a copy of itself and returns at once.
for _ in $(seq 1 300); do
  [ -e "$inst" ] || break
  sleep 0.1
done
[ -e "$inst" ] && fail "the install folder is still there: $(find "$inst")"
port_closed 7420 || fail "the uninstaller left the host running"
[ -f "$menu" ] && fail "the Start-menu shortcut is still there"
[ -f "$desktop" ] && fail "the desktop shortcut is still there"
reg_has "$uninstkey" && fail "the uninstall entry is still there"
reg_has "$runkey" /v Zephyrcast && fail "the Run value is still there"
rules=$(tr -d '\r' <"$record")
expected="advfirewall firewall delete rule name=Zephyrcast Host viewers (TCP 7420) program=$win_inst\\Zephyrcast-Host.exe
advfirewall firewall delete rule name=Zephyrcast Host discovery (UDP 7421) program=$win_inst\\Zephyrcast-Host.exe"
[ "$rules" = "$expected" ] || fail "uninstall firewall commands:
$rules"
[ -f "$config" ] || fail "the uninstaller removed the user's settings"
cmp -s "$vrpath.zc.bak" "$WINEPREFIX/zc-vrpath-before" || fail "no backup of openvrpaths.vrpath"
want=$(printf '{\n\t"config": [\n\t\t"C:\\\\Steam\\\\config"\n\t],\n\t"external_drivers": [\n\t\t"D:\\\\Drivers\\\\other"\n\t],\n\t"version": 1.50\n}')
[ "$(cat "$vrpath")" = "$want" ] || fail "openvrpaths.vrpath after uninstall:
$(cat "$vrpath")
expected:
$want"
rm -f "$WINEPREFIX/zc-vrpath-before"

echo "== a Run value of another program survives"
wine "$setup" /S >/dev/null 2>&1 || fail "third installer status $?"
wine reg add "$runkey" /v Zephyrcast /t REG_SZ /d '"D:\Other\Zephyrcast-Host.exe" --background' /f >/dev/null 2>&1
wine "$inst/Uninstall.exe" /S >/dev/null 2>&1 || fail "uninstaller status $?"
for _ in $(seq 1 300); do
  [ -e "$inst" ] || break
  sleep 0.1
done
[ -e "$inst" ] && fail "the install folder is still there"
reg_has "$runkey" /v Zephyrcast || fail "the uninstaller removed a Run value that is not its own"
echo "PASS"
