; The installer of the Windows build (makensis, from scripts/windows.sh):
; for the current user or for all users, a Start-menu entry that starts the
; window with -l, an uninstaller that removes every file it installed and
; its registry entries, no reboot. With a signed driver catalog supplied it
; also offers the unit's USB driver (off by default).
;
; Defined by scripts/windows.sh:
;   VERSION      the CMake project version
;   STAGE        the folder the zip carries (cmake --install)
;   OUTFILE      the installer to write
;   FILES        the generated File lines, UNFILES the Delete/RMDir lines
;   SIZE_KB      the installed size, for Apps & features
;   ICON         the application icon (.ico)
;   DRIVER_DIR   the INF (and, when supplied, its signed catalog)
;   WITH_DRIVER  defined when a signed catalog is supplied
;   SIGN         a command that signs the file %1 in place (optional)

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP "Lumetra Firmware Upgrade Tool"
!define PUBLISHER "Lumetra"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LumetraFirmwareUpgradeTool"
!define EXE "lumetra-upgrade.exe"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${APP} ${VERSION}"
!ifdef SIGN
!uninstfinalize '${SIGN} "%1"'
!endif

; Per user (the profile's Programs folder, HKCU) or for all users
; (Program Files, HKLM, administrator rights): asked on a page, or /CurrentUser
; and /AllUsers on the command line (with /S for a silent run).
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallMode"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!ifdef WITH_DRIVER
!insertmacro MUI_PAGE_COMPONENTS
!endif
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "-l"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

Section "-${APP}" SecProgram
    SetOutPath "$INSTDIR"
    !include "${FILES}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    ; The menu entry starts the window as the Linux menu entry does: with the log window.
    CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "-l" "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" \
        "Upgrade the firmware of a Vanta-7 studio flash unit"
    ; What Apps & features shows.
    WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${APP}"
    WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINST_KEY}" "InstallMode" "$MultiUser.InstallMode"
    WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
    WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
    WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
SectionEnd

!ifdef WITH_DRIVER
; Windows adds a driver package for every user of the machine: administrator
; rights only, which a per-user installation does not have.
Section /o "USB driver for the unit (WinUSB)" SecDriver
    ${If} $MultiUser.InstallMode != "AllUsers"
        DetailPrint "The USB driver is not installed: it needs administrator rights, and this installation is for the current user only. Install for all users to add it."
        MessageBox MB_ICONINFORMATION "The USB driver is not installed: it needs administrator rights, and this installation is for the current user only. Install for all users to add it." /SD IDOK
        Return
    ${EndIf}
    nsExec::ExecToStack '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\lumetra-winusb.inf" /install'
    Pop $0
    Pop $1
    DetailPrint "pnputil: $1"
    ${If} $0 != 0
    ${AndIf} $0 != 3010
        MessageBox MB_ICONEXCLAMATION "The USB driver could not be installed (pnputil exit code $0)." /SD IDOK
        Return
    ${EndIf}
    ; The name Windows gave the package (oemNN.inf), for the uninstaller.
    ${WordFind} "$1" "oem" "+1}" $2
    ${WordFind} "$2" ".inf" "+1{" $3
    ${If} $3 != ""
        WriteRegStr SHCTX "${UNINST_KEY}" "DriverPackage" "oem$3.inf"
    ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecDriver} "Binds Windows' WinUSB driver to every device in this chip's DFU boot loader (USB 0483:df11), replacing the driver other tools may use there."
!insertmacro MUI_FUNCTION_DESCRIPTION_END
!endif

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "${APP} needs 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
    !insertmacro MULTIUSER_INIT
!ifdef WITH_DRIVER
    ; /WithDriver selects the driver in a silent run.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/WithDriver" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecDriver} ${SF_SELECTED}
    ${EndIf}
!endif
FunctionEnd

Function un.onInit
    SetRegView 64
    !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Uninstall"
    ; The driver package this installer added, and nothing else.
    ReadRegStr $0 SHCTX "${UNINST_KEY}" "DriverPackage"
    ${If} $0 != ""
        nsExec::ExecToStack '"$SYSDIR\pnputil.exe" /delete-driver "$0" /uninstall'
        Pop $1
        Pop $2
    ${EndIf}
    Delete "$SMPROGRAMS\${APP}.lnk"
    !include "${UNFILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey SHCTX "${UNINST_KEY}"
SectionEnd
