; Zelmora Agent for Windows: a per-user installer (no administrator rights), made by scripts/windows-package.
; makensis -DVERSION=x.y.z -DSTAGE=<staged folder> -DLICENSE_FILE=<LICENSE> -DOUTFILE=<setup.exe> -DFILE_LIST=<list>
;     zelmora-agent.nsi
;
; Silent use: setup.exe /S [/AUTOSTART | /NOAUTOSTART] [/D=folder] installs or updates. "Start at log-in" is on for a
; new install; an update keeps the state it finds unless told otherwise. Uninstall.exe /S removes the program, its
; shortcut and the login item. The shop's saved sign-in (preferences and the key in Credential Manager) stays, as it
; does when the agent is updated.
;
; The agent is always running and Windows locks a running program's files, so both the installer and the uninstaller
; first ask it to quit ("zelmora-agent.exe --quit": it finishes the job in hand, then ends) and wait for it; one that
; does not end in time, or is too old to be asked, is ended by force. An update then removes the old version's files
; with the old version's own uninstaller (which knows exactly what it installed), puts the new ones down and starts
; the agent again if it was running. Exit status: 0 done, 1 cancelled, 2 the folder needs administrator rights.

; 64-bit like the agent (it needs no 32-bit Windows layer to run).
Target amd64-unicode
; With a certificate (scripts/windows-package), the uninstaller is signed as makensis writes it into the installer.
!ifdef SIGN_COMMAND
!uninstfinalize '"${SIGN_COMMAND}" "%1"'
!endif
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define APP "Zelmora Agent"
!define EXE "zelmora-agent.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Task Manager's own start-up switch for the Run value of the same name.
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; Set by installers whose agent takes "--quit"; an older installation's agent would take it for a start of its own.
!define QUIT_MARK "AgentTakesQuitRequests"

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "LegalCopyright" "GPL-3.0-or-later"

; Where the installation being replaced lives ("" for a new install), and whether its agent was running.
Var OldDir
Var WasRunning

!define MUI_ICON "${STAGE}\assets\app_icon.ico"
!define MUI_UNICON "${STAGE}\assets\app_icon.ico"
; Shows the window: the agent started again after an update runs hidden in the tray, and this start brings it up.
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
; Shown until the pointer rests on a component (keyboard users and some remote desktops never get there): says what
; both are, so the box is never left without a description.
!define MUI_COMPONENTSPAGE_TEXT_DESCRIPTION_INFO "Zelmora Agent prints the shop's jobs. Start at log-in starts it in the tray whenever you log in. Point at one for more."
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

LangString NEEDS_ADMIN ${LANG_ENGLISH} "${APP} cannot be installed in$\r$\n$\r$\n$INSTDIR$\r$\n$\r$\nbecause that folder needs administrator rights, and ${APP} installs for your user only. Choose a folder of your own, such as$\r$\n$\r$\n$LOCALAPPDATA\Programs\${APP}"
LangString STILL_PRINTING ${LANG_ENGLISH} "${APP} is still busy with a print job and has not ended.$\r$\n$\r$\nRetry waits for it again. Cancel ends it now, which may cut the job in hand short (it is printed again at the next start)."
LangString STILL_LOCKED ${LANG_ENGLISH} "${APP} is still running and its files cannot be replaced. End it from the tray (Exit) and try again."

; ---- the running agent -------------------------------------------------------------------------------------------

; Ends the agent of the installation in $0 before its files are touched; $1 = 1 asks it to quit first ("--quit"),
; 0 goes straight to ending it (its agent takes no quit request). Sets $WasRunning to 1 when an agent was running.
; Sets the error flag when the program file in $0 is still locked afterwards.
!macro DEFINE_END_AGENT PREFIX
Function ${PREFIX}EndAgent
    Push $2
    Push $3
    ; 0 ended, 1 none was running, 2 still running: the exit statuses of "--quit". Unknown counts as still running.
    StrCpy $2 2
    ${If} $1 == 1
    ${AndIf} ${FileExists} "$0\${EXE}"
        ; The agent finishes the copy in hand first; "--quit" waits while that print still moves, and gives up a
        ; minute after it stops moving. A long copy is worth more waiting than a forced end, which would cut it in
        ; half: up to five more rounds, and the shop is asked before the agent is ended by force.
        DetailPrint "Waiting for ${APP} to finish the job in hand and quit..."
        wait_for_quit:
        StrCpy $3 0
        ${Do}
            ClearErrors
            ExecWait '"$0\${EXE}" --quit' $2
            ${If} ${Errors}
                StrCpy $2 2
            ${EndIf}
            ${If} $2 != 2
            ${OrIf} $3 >= 5
                ${Break}
            ${EndIf}
            IntOp $3 $3 + 1
            DetailPrint "${APP} is still printing; waiting for it..."
        ${Loop}
        ${If} $2 == 2
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(STILL_PRINTING)" /SD IDCANCEL IDCANCEL +2
            Goto wait_for_quit
        ${EndIf}
    ${EndIf}
    ${If} $2 == 0
        StrCpy $WasRunning 1
    ${ElseIf} $2 != 1
        ; Too old to be asked, or stuck (a printer driver's dialog, say): end this user's agent by force.
        ReadEnvStr $3 USERNAME
        nsExec::Exec '"$SYSDIR\cmd.exe" /c tasklist /NH /FI "IMAGENAME eq ${EXE}" /FI "USERNAME eq $3" | "$SYSDIR\find.exe" /I "${EXE}"'
        Pop $2
        ; Windows also keeps a running program's file from being opened for writing.
        ${If} $2 != 0
        ${AndIf} ${FileExists} "$0\${EXE}"
            ClearErrors
            FileOpen $2 "$0\${EXE}" a
            ${If} ${Errors}
                StrCpy $2 0
            ${Else}
                FileClose $2
                StrCpy $2 1
            ${EndIf}
        ${EndIf}
        ${If} $2 == 0
            StrCpy $WasRunning 1
            DetailPrint "Ending ${APP}..."
            nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM "${EXE}" /FI "USERNAME eq $3"'
            Pop $2
        ${EndIf}
    ${EndIf}
    ; The process is gone some moments before Windows lets go of its program file.
    ClearErrors
    ${If} ${FileExists} "$0\${EXE}"
        StrCpy $2 0
        ${Do}
            ClearErrors
            FileOpen $3 "$0\${EXE}" a
            ${IfNot} ${Errors}
                FileClose $3
                ${Break}
            ${EndIf}
            IntOp $2 $2 + 1
            ${If} $2 >= 40
                ${Break}
            ${EndIf}
            Sleep 250
        ${Loop}
    ${EndIf}
    Pop $3
    Pop $2
FunctionEnd
!macroend
!insertmacro DEFINE_END_AGENT ""
!insertmacro DEFINE_END_AGENT "un."

; ---- the install folder ------------------------------------------------------------------------------------------

; Sets the error flag when this user cannot write into $INSTDIR (Program Files, say). Leaves no folder behind.
Function CheckInstallFolder
    Push $0
    Push $1
    StrCpy $1 0
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
        StrCpy $1 1
    ${EndIf}
    ClearErrors
    CreateDirectory "$INSTDIR"
    FileOpen $0 "$INSTDIR\.zelmora-write-test" w
    ${IfNot} ${Errors}
        FileClose $0
        Delete "$INSTDIR\.zelmora-write-test"
        ${If} $1 == 1
            RMDir "$INSTDIR"
        ${EndIf}
        ClearErrors
    ${Else}
        ${If} $1 == 1
            RMDir "$INSTDIR"
        ${EndIf}
        SetErrors
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd

Function DirectoryLeave
    Call CheckInstallFolder
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "$(NEEDS_ADMIN)"
        Abort
    ${EndIf}
FunctionEnd


; ---- sections ----------------------------------------------------------------------------------------------------

Section "${APP}" SecApp
    SectionIn RO
    SetShellVarContext current
    ; The directory page checked this already; a silent install has no page.
    Call CheckInstallFolder
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "$(NEEDS_ADMIN)" /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}

    ; An installation without a record (copied by hand) still has a running agent to end.
    ${If} $OldDir == ""
    ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
        StrCpy $OldDir "$INSTDIR"
    ${EndIf}
    ${If} $OldDir != ""
        StrCpy $0 "$OldDir"
        ReadRegDWORD $1 HKCU "${UNINSTALL_KEY}" "${QUIT_MARK}"
        Call EndAgent
        ${If} ${Errors}
            MessageBox MB_OK|MB_ICONSTOP "$(STILL_LOCKED)" /SD IDOK
            SetErrorLevel 1
            Quit
        ${EndIf}
        ; The old version's own uninstaller removes exactly what it put down, files this version no longer ships
        ; included. /UPDATE keeps the login item, the shortcut and the record (an older uninstaller ignores it and
        ; removes them too; they are written again below). _?= makes it run in place, so ExecWait waits for it.
        ${If} ${FileExists} "$OldDir\Uninstall.exe"
            ExecWait '"$OldDir\Uninstall.exe" /S /UPDATE _?=$OldDir'
            Delete "$OldDir\Uninstall.exe"
            RMDir "$OldDir"
        ${EndIf}
    ${EndIf}

    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\assets\app_icon.ico"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\assets\app_icon.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "${QUIT_MARK}" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The same value the settings screen's "start at log-in" switch writes. Task Manager's own switch is left as it is:
; an agent the shop switched off there stays off.
Section "Start at log-in" SecAutostart
    WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}" --autostart'
SectionEnd

Section "-Finish"
    ${IfNot} ${SectionIsSelected} ${SecAutostart}
        DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
        DeleteRegValue HKCU "${APPROVED_KEY}" "${APP}"
    ${EndIf}
    ; Back as it was: hidden in the tray, polling.
    ${If} $WasRunning == 1
        Exec '"$INSTDIR\${EXE}" --autostart'
    ${EndIf}
SectionEnd

LangString DESC_App ${LANG_ENGLISH} "The agent: signs the shop in, prints the shop's jobs from the scan-and-print service and reports them done. It lives in the tray."
LangString DESC_Autostart ${LANG_ENGLISH} "Start the agent, hidden in the tray, whenever you log in to Windows, so jobs print whenever this PC is on. The agent's settings can turn this off."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecApp} $(DESC_App)
    !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} $(DESC_Autostart)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; After the sections: their index names exist only from there on.
Function .onInit
    StrCpy $WasRunning 0
    ReadRegStr $OldDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ; A new install starts at log-in (a shop's agent runs whenever its PC is on); an update keeps what it finds.
    ${If} $OldDir != ""
        ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
        ${If} $0 == ""
            !insertmacro UnselectSection ${SecAutostart}
        ${EndIf}
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/AUTOSTART" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/NOAUTOSTART" $1
    ${IfNot} ${Errors}
        !insertmacro UnselectSection ${SecAutostart}
    ${EndIf}
FunctionEnd

; ---- uninstaller -------------------------------------------------------------------------------------------------

; /UPDATE: called by a newer installer, which has ended the agent already and keeps the login item, the shortcut and
; the record; only the files go.
Section "Uninstall"
    SetShellVarContext current
    StrCpy $WasRunning 0
    ${GetParameters} $R9
    ClearErrors
    ${GetOptions} $R9 "/UPDATE" $R8
    ${If} ${Errors}
        StrCpy $R8 0
        StrCpy $0 "$INSTDIR"
        StrCpy $1 1
        Call un.EndAgent
        ${If} ${Errors}
            MessageBox MB_OK|MB_ICONSTOP "$(STILL_LOCKED)" /SD IDOK
            SetErrorLevel 1
            Quit
        ${EndIf}
    ${Else}
        StrCpy $R8 1
    ${EndIf}
    ; Only what the installer put there: the folder may have been chosen by hand and hold other things.
    !include "${FILE_LIST}"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    ${If} $R8 == 0
        DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
        DeleteRegValue HKCU "${APPROVED_KEY}" "${APP}"
        Delete "$SMPROGRAMS\${APP}.lnk"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
SectionEnd
