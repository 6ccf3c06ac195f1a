; Kelvane's installer for 64-bit Windows, made on Debian with makensis. The build passes:
;   VERSION   the program's version (1.0.0)
;   STAGE     the folder holding Kelvane.exe, kelvane-kill.exe, Kelvane.ini, README.txt and
;             LICENSE.txt
;   OUTFILE   the installer to write
; Per machine: the programs in Program Files, a Start-menu entry, an uninstall entry, the event
; source "Kelvane" of the Application log, and the settings in ProgramData
; (C:\ProgramData\Kelvane\Kelvane.ini, the log beside it), which the uninstaller leaves. The
; watch from start-up is the service "Kelvane" (chosen unless /TASK or /NOSERVICE is given) or
; else the scheduled task (/TASK), never both: choosing one removes the other. Silent:
; Kelvane-VERSION-setup.exe /S [/TASK | /NOSERVICE] [/D=FOLDER].
; An install over an older one first stops the service, ends the task's run and any Kelvane.exe
; started from the folder, then replaces the files and starts the service again. The exit code
; tells a deployment tool what went wrong (README lists them): 0 done, 1 cancelled, 2 aborted,
; 3 the scheduled task could not be made, 4 the service could not be installed, started or
; removed, 5 a file could not be replaced or removed, 6 a running Kelvane could not be ended.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane"
; Kelvane's events in the Application log: their messages are in Kelvane.exe.
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kelvane"
!define TASK_NAME "Kelvane"
!define SERVICE_NAME "Kelvane"
!define EXIT_TASK 3
!define EXIT_SERVICE 4
!define EXIT_FILES 5
!define EXIT_RUNNING 6

; The files that could not be replaced or removed, each on a line of its own, for the message.
Var FilesLeft
; Whether the service was chosen before the last change of the choices.
Var ServiceWasChosen
!define PUBLISHER "The Kelvane developers"

Name "Kelvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kelvane"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Kelvane"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Kelvane CPU watchdog setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 the Kelvane developers (MIT License)"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Places one file from the stage; one that can't be written (a program still running) is
; skipped without a question and noted in $FilesLeft. A program that has just ended may hold
; its file a moment longer, so a refused file is tried again for up to 5 s.
!macro PlaceFile NAME SOURCE
  StrCpy $R9 0
  ${Do}
    ClearErrors
    File "/oname=${NAME}" "${STAGE}\${SOURCE}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= 10
      StrCpy $FilesLeft "$FilesLeft$\r$\n  $INSTDIR\${NAME}"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

; Removes one installed file, noting in $FilesLeft one that stays (tried again for up to 5 s,
; as a placed file is).
!macro RemoveFile PATH
  StrCpy $R9 0
  ${Do}
    ClearErrors
    Delete "${PATH}"
    ${IfNot} ${FileExists} "${PATH}"
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= 10
      StrCpy $FilesLeft "$FilesLeft$\r$\n  ${PATH}"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

; Says which files stayed, in a box (none when silent) and in the details, and makes it the
; exit code.
!macro ReportFilesLeft WHAT
  ${If} $FilesLeft != ""
    DetailPrint "These files could not be ${WHAT} (a program still uses them):$FilesLeft"
    MessageBox MB_OK|MB_ICONEXCLAMATION "These files could not be ${WHAT} (a program still uses them):$FilesLeft" /SD IDOK
    SetErrorLevel ${EXIT_FILES}
  ${EndIf}
!macroend

; Before the programs in $INSTDIR are replaced or removed: the service stopped, the task's run
; ended, and any other Kelvane.exe started from $INSTDIR (one started by hand) ended, each
; named in the details. `PROGRAM` is a Kelvane.exe that knows --stop-watches.
!macro StopWatches PROGRAM
  ; A task that does not exist or does not run is no error here; --stop-watches then ends
  ; what is left of its run and waits for it.
  nsExec::ExecToLog 'schtasks /End /TN "${TASK_NAME}"'
  Pop $0
  nsExec::ExecToLog '"${PROGRAM}" --stop-watches "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Kelvane could not be stopped (Kelvane.exe --stop-watches said $0; see above)."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Kelvane, running from $INSTDIR, could not be stopped; see the details." /SD IDOK
    SetErrorLevel ${EXIT_RUNNING}
  ${EndIf}
!macroend

Section "Kelvane (required)" SecProgram
  SectionIn RO
  SetShellVarContext all
  StrCpy $FilesLeft ""
  ${If} ${FileExists} "$INSTDIR\Kelvane.exe"
    ; An older install: stopped with the new program, which knows how, from outside $INSTDIR.
    InitPluginsDir
    File "/oname=$PLUGINSDIR\Kelvane.exe" "${STAGE}\Kelvane.exe"
    !insertmacro StopWatches "$PLUGINSDIR\Kelvane.exe"
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite try
  !insertmacro PlaceFile "Kelvane.exe" "Kelvane.exe"
  !insertmacro PlaceFile "kelvane-kill.exe" "kelvane-kill.exe"
  !insertmacro PlaceFile "README.txt" "README.txt"
  !insertmacro PlaceFile "LICENSE.txt" "LICENSE.txt"
  !insertmacro PlaceFile "Kelvane.ini.example" "Kelvane.ini"
  SetOverwrite on
  !insertmacro ReportFilesLeft "replaced"

  ; The settings, kept across installs and uninstalls: written only when there are none yet,
  ; with the installed kill command's full path.
  CreateDirectory "$APPDATA\Kelvane"
  ${IfNot} ${FileExists} "$APPDATA\Kelvane\Kelvane.ini"
    SetOutPath "$APPDATA\Kelvane"
    File "${STAGE}\Kelvane.ini"
    WriteINIStr "$APPDATA\Kelvane\Kelvane.ini" "Config" "pskill" "$INSTDIR\kelvane-kill.exe"
  ${EndIf}
  ; The log, made now so that every user's window may append to it as well as the task. The
  ; settings stay writable by administrators only: the task runs their kill command with the
  ; system's rights.
  ${IfNot} ${FileExists} "$APPDATA\Kelvane\Kelvane.log"
    FileOpen $0 "$APPDATA\Kelvane\Kelvane.log" w
    FileClose $0
    nsExec::ExecToLog 'icacls "$APPDATA\Kelvane\Kelvane.log" /grant *S-1-5-32-545:(R,W)'
    Pop $0
  ${EndIf}
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\Kelvane.lnk" "$INSTDIR\Kelvane.exe" '-c "$APPDATA\Kelvane\Kelvane.ini"' \
    "$INSTDIR\Kelvane.exe" 0 SW_SHOWNORMAL "" "Watch the processes named in Kelvane's settings"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kelvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Kelvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\Kelvane.exe"
  ; Errors, warnings and information.
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Watch as a service (recommended)" SecService
  SetShellVarContext all
  ; In place of the task, never beside it.
  nsExec::ExecToLog 'schtasks /Delete /F /TN "${TASK_NAME}"'
  Pop $0
  Delete "$INSTDIR\kelvane-task.xml"
  ; Registered anew each time (an older one is reconfigured), then started: from start-up it
  ; starts by itself, a little after the system's own services.
  nsExec::ExecToLog '"$INSTDIR\Kelvane.exe" --install-service -c "$APPDATA\Kelvane\Kelvane.ini"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be installed (Kelvane.exe --install-service said $0; see above)."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The service Kelvane could not be installed; see the details." /SD IDOK
    SetErrorLevel ${EXIT_SERVICE}
  ${Else}
    nsExec::ExecToLog 'sc start "${SERVICE_NAME}"'
    Pop $0
    ${If} $0 != 0
      ; Already running is no error (sc says 1056 on Windows, 1 on Wine).
      nsExec::ExecToLog 'cmd /c sc query "${SERVICE_NAME}" | find "RUNNING"'
      Pop $1
      ${If} $1 != 0
        DetailPrint "The service could not be started (sc start said $0; see above)."
        MessageBox MB_OK|MB_ICONEXCLAMATION "The service Kelvane could not be started; see the details." /SD IDOK
        SetErrorLevel ${EXIT_SERVICE}
      ${EndIf}
    ${EndIf}
  ${EndIf}
SectionEnd

Section /o "Watch from start-up (scheduled task)" SecTask
  SetShellVarContext all
  ; In place of the service, never beside it.
  nsExec::ExecToLog '"$INSTDIR\Kelvane.exe" --uninstall-service'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be removed (Kelvane.exe --uninstall-service said $0; see above)."
    SetErrorLevel ${EXIT_SERVICE}
  ${EndIf}
  ; At every start of Windows, as the system, without a window, with the ProgramData settings,
  ; one run after another in the same process (--repeat); never stopped for running long or on
  ; battery; at normal priority (4; a task's own default, 7, is below normal). Should the process end (an error ends it), the task starts it again within a
  ; minute (while one runs, no second one starts). Written as a task definition (UTF-16, as
  ; schtasks reads it best) rather than by schtasks' options, which can't say the last two.
  ; It stays beside the program, for an administrator to read or to import again.
  FileOpen $0 "$INSTDIR\kelvane-task.xml" w
  FileWriteWord $0 0xFEFF
  FileWriteUTF16LE $0 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $0 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $0 '  <RegistrationInfo><Description>Kelvane watches the processes named in its settings from start-up.</Description></RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $0 '  <Triggers><BootTrigger><Repetition><Interval>PT1M</Interval></Repetition><Enabled>true</Enabled></BootTrigger></Triggers>$\r$\n'
  FileWriteUTF16LE $0 '  <Principals><Principal id="System"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>$\r$\n'
  FileWriteUTF16LE $0 '  <Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>4</Priority><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><Enabled>true</Enabled></Settings>$\r$\n'
  FileWriteUTF16LE $0 '  <Actions Context="System"><Exec><Command>$INSTDIR\Kelvane.exe</Command><Arguments>--repeat --no-window -c "$APPDATA\Kelvane\Kelvane.ini"</Arguments><WorkingDirectory>$APPDATA\Kelvane</WorkingDirectory></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $0 '</Task>$\r$\n'
  FileClose $0
  nsExec::ExecToLog 'schtasks /Create /F /TN "${TASK_NAME}" /XML "$INSTDIR\kelvane-task.xml"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The scheduled task could not be made (schtasks said $0)."
    SetErrorLevel ${EXIT_TASK}
  ${Else}
    ; Watching now, not only from the next start of Windows.
    nsExec::ExecToLog 'schtasks /Run /TN "${TASK_NAME}"'
    Pop $0
  ${EndIf}
SectionEnd

; Neither chosen: neither stays.
Section "-Neither service nor task"
  SetShellVarContext all
  ${IfNot} ${SectionIsSelected} ${SecService}
  ${AndIfNot} ${SectionIsSelected} ${SecTask}
    nsExec::ExecToLog '"$INSTDIR\Kelvane.exe" --uninstall-service'
    Pop $0
    nsExec::ExecToLog 'schtasks /Delete /F /TN "${TASK_NAME}"'
    Pop $0
    Delete "$INSTDIR\kelvane-task.xml"
  ${EndIf}
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/TASK" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecTask}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOSERVICE" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
  StrCpy $ServiceWasChosen 0
  ${If} ${SectionIsSelected} ${SecService}
    StrCpy $ServiceWasChosen 1
  ${EndIf}
FunctionEnd

; The service and the task exclude each other: choosing one takes the other back.
Function .onSelChange
  ${If} ${SectionIsSelected} ${SecService}
  ${AndIf} ${SectionIsSelected} ${SecTask}
    ${If} $ServiceWasChosen == 1
      !insertmacro UnselectSection ${SecService}
    ${Else}
      !insertmacro UnselectSection ${SecTask}
    ${EndIf}
  ${EndIf}
  StrCpy $ServiceWasChosen 0
  ${If} ${SectionIsSelected} ${SecService}
    StrCpy $ServiceWasChosen 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  StrCpy $FilesLeft ""
  ; The service stopped and removed, the task's run ended and the task removed, any other
  ; Kelvane.exe started from here ended, before the files go.
  nsExec::ExecToLog '"$INSTDIR\Kelvane.exe" --uninstall-service'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be removed (Kelvane.exe --uninstall-service said $0; see above)."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The service Kelvane could not be removed; see the details." /SD IDOK
    SetErrorLevel ${EXIT_SERVICE}
  ${EndIf}
  !insertmacro StopWatches "$INSTDIR\Kelvane.exe"
  ; A task that was never made is no error here.
  nsExec::ExecToLog 'schtasks /Delete /F /TN "${TASK_NAME}"'
  Pop $0
  Delete "$SMPROGRAMS\Kelvane.lnk"
  !insertmacro RemoveFile "$INSTDIR\Kelvane.exe"
  !insertmacro RemoveFile "$INSTDIR\kelvane-kill.exe"
  !insertmacro RemoveFile "$INSTDIR\README.txt"
  !insertmacro RemoveFile "$INSTDIR\LICENSE.txt"
  !insertmacro RemoveFile "$INSTDIR\Kelvane.ini.example"
  !insertmacro RemoveFile "$INSTDIR\kelvane-task.xml"
  ${If} $EXEDIR == $INSTDIR
    ; Run in place (uninstall.exe _?=FOLDER, so that the caller waits and sees the exit code):
    ; the running uninstaller and its folder go at the next start of Windows.
    Delete /REBOOTOK "$INSTDIR\uninstall.exe"
    RMDir /REBOOTOK "$INSTDIR"
  ${Else}
    !insertmacro RemoveFile "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  !insertmacro ReportFilesLeft "removed"
  ; The events already written stay in the log; without the source their messages can't be
  ; shown, only their texts.
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Deliberate: C:\ProgramData\Kelvane (the settings and the log) is the user's and stays.
SectionEnd
