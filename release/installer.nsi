; The Windows installer, built by `make dist` from the assembled release folder:
;   makensis -DDIST=<release folder> -DOUTFILE=<setup.exe> -DICON=<icon> -DVERSION=<x.y.z>
;            -DFILES=<generated list of the release's files> installer.nsi
; Per machine into Program Files, Start-menu and optional desktop shortcuts, an optional
; start with Windows, and firewall rules for the viewer and discovery ports that only the
; local subnet may use. The uninstaller takes back exactly what the installer did.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!define PRODUCT "Zephyrcast"
!define HOSTEXE "Zephyrcast-Host.exe"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zephyrcast"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Rule names of their own, so removing them never touches a rule the user made by hand.
!define RULE_TCP "Zephyrcast Host viewers (TCP 7420)"
!define RULE_UDP "Zephyrcast Host discovery (UDP 7421)"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${HOSTEXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running host to quit through its own local page, then ends whatever is left of it, so
; its files can be replaced or removed. Harmless when no host runs.
!macro StopHost un
Function ${un}StopHost
  DetailPrint "Stopping a running ${PRODUCT} host"
  NSISdl::download_quiet /TIMEOUT=3000 "http://127.0.0.1:7430/api/quit" "$PLUGINSDIR\quit.txt"
  Pop $0
  Sleep 2000
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${HOSTEXE}'
  Pop $0
  ${If} $0 == 0
    Sleep 1000
  ${EndIf}
FunctionEnd
!macroend
!insertmacro StopHost ""
!insertmacro StopHost "un."

Function .onInit
  InitPluginsDir
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  InitPluginsDir
  SetRegView 64
FunctionEnd

Section "${PRODUCT}" SecMain
  SectionIn RO
  SetShellVarContext all
  Call StopHost
  ; An earlier installation's rules go first, so an upgrade never holds two copies.
  ReadRegStr $0 HKLM "${UNINSTKEY}" "InstallLocation"
  ${If} $0 != ""
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_TCP}"'
    Pop $1
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_UDP}"'
    Pop $1
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${DIST}/*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${HOSTEXE}" "" "$INSTDIR\${HOSTEXE}" 0

  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${RULE_TCP}" dir=in action=allow program="$INSTDIR\${HOSTEXE}" enable=yes protocol=TCP localport=7420 remoteip=localsubnet profile=any'
  Pop $1
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${RULE_UDP}" dir=in action=allow program="$INSTDIR\${HOSTEXE}" enable=yes protocol=UDP localport=7421 remoteip=localsubnet profile=any'
  Pop $1

  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\${HOSTEXE},0"
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTKEY}" "EstimatedSize" $0
SectionEnd

Section "Desktop shortcut" SecDesktop
  SetShellVarContext all
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${HOSTEXE}" "" "$INSTDIR\${HOSTEXE}" 0
SectionEnd

; The same Run value the host's own "Start with Windows" switch writes.
Section /o "Start with Windows" SecAutostart
  WriteRegStr HKCU "${RUNKEY}" "${PRODUCT}" '"$INSTDIR\${HOSTEXE}" --background'
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.StopHost
  ; SteamVR reports an error at every start for a driver folder that no longer exists.
  ${If} ${FileExists} "$INSTDIR\${HOSTEXE}"
    nsExec::Exec '"$INSTDIR\${HOSTEXE}" --unregister-vr'
    Pop $0
  ${EndIf}
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_TCP}" program="$INSTDIR\${HOSTEXE}"'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_UDP}" program="$INSTDIR\${HOSTEXE}"'
  Pop $0

  ; The Run value goes only when it starts this installation's host.
  ReadRegStr $0 HKCU "${RUNKEY}" "${PRODUCT}"
  StrLen $1 '"$INSTDIR\${HOSTEXE}"'
  StrCpy $2 $0 $1
  ${If} $2 == '"$INSTDIR\${HOSTEXE}"'
    DeleteRegValue HKCU "${RUNKEY}" "${PRODUCT}"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  ; Only the files this release put there: the folder may hold something of the user's.
  !include "${FILES}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTKEY}"
SectionEnd
