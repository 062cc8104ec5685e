@echo off
rem Forwards the headset's port 7420 to this PC over the USB cable, so the viewer can
rem connect to "localhost" on the headset without Wi-Fi.
setlocal
set "ADB=%~dp0adb.exe"
if not exist "%ADB%" (
  echo adb.exe was not found next to this script. Reinstall Zephyrcast.
  goto :end
)
"%ADB%" start-server >nul 2>&1
set "FOUND="
for /f "skip=1 tokens=1,2" %%a in ('"%ADB%" devices') do (
  if "%%b"=="device" set "FOUND=%%a"
)
if not defined FOUND (
  echo No headset found. Connect it with a USB cable, put it on and allow USB debugging, then run this again.
  goto :end
)
"%ADB%" -s %FOUND% reverse tcp:7420 tcp:7420
if errorlevel 1 (
  echo Could not set up the USB connection to headset %FOUND%.
) else (
  echo USB connection ready on headset %FOUND%. In the viewer, connect to localhost.
)
:end
pause
endlocal
