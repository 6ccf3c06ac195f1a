; Kelvane's installer for 64-bit Windows, made on Debian with makensis. The build passes:
;   VERSION   the program's version (1.0.0)
;   STAGE     the folder holding Kelvane.exe, kelvane-kill.exe, Kelvane.ini, README.txt and
;             LICENSE.txt
;   OUTFILE   the installer to write
; Per machine: the programs in Program Files, a Start-menu entry, an uninstall entry, the event
; source "Kelvane" of the Application log, and the settings in ProgramData
; (C:\ProgramData\Kelvane\Kelvane.ini, the log beside it), which the uninstaller leaves. The
; scheduled task that watches from start-up is a choice, off unless chosen (on the command
; line: /TASK). Silent: Kelvane-VERSION-setup.exe /S [/TASK] [/D=FOLDER].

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

Section "Kelvane (required)" SecProgram
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}\Kelvane.exe"
  File "${STAGE}\kelvane-kill.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "/oname=Kelvane.ini.example" "${STAGE}\Kelvane.ini"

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

Section /o "Watch from start-up (scheduled task)" SecTask
  SetShellVarContext all
  ; At every start of Windows, as the system, without a window, with the ProgramData settings,
  ; one run after another in the same process (--repeat); never stopped for running long or on
  ; battery. Should the process end (an error ends it), the task starts it again within a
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
  FileWriteUTF16LE $0 '  <Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><Enabled>true</Enabled></Settings>$\r$\n'
  FileWriteUTF16LE $0 '  <Actions Context="System"><Exec><Command>$INSTDIR\Kelvane.exe</Command><Arguments>--repeat --no-window -c "$APPDATA\Kelvane\Kelvane.ini"</Arguments><WorkingDirectory>$APPDATA\Kelvane</WorkingDirectory></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $0 '</Task>$\r$\n'
  FileClose $0
  nsExec::ExecToLog 'schtasks /Create /F /TN "${TASK_NAME}" /XML "$INSTDIR\kelvane-task.xml"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The scheduled task could not be made (schtasks said $0)."
    SetErrorLevel 3
  ${EndIf}
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/TASK" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecTask}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ; A task that was never made is no error here.
  nsExec::ExecToLog 'schtasks /Delete /F /TN "${TASK_NAME}"'
  Pop $0
  Delete "$SMPROGRAMS\Kelvane.lnk"
  Delete "$INSTDIR\Kelvane.exe"
  Delete "$INSTDIR\kelvane-kill.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Kelvane.ini.example"
  Delete "$INSTDIR\kelvane-task.xml"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The events already written stay in the log; without the source their messages can't be
  ; shown, only their texts.
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Deliberate: C:\ProgramData\Kelvane (the settings and the log) is the user's and stays.
SectionEnd
