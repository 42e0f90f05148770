# Checks that a Windows executable is a GUI program whose load-time imports
# are all on Windows' KnownDLLs list. Windows maps those from System32 only;
# any other DLL imported at load time is looked for beside the executable
# first, before the program can say otherwise, so a DLL dropped into the
# folder (a Downloads folder) would run inside it.
# Usage: cmake -DOBJDUMP=... -DEXE=... -P check-exe.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10
# and 11, plus ntdll.dll, which the kernel maps into every process first.
set(known_dlls advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll
    imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ntdll.dll ole32.dll oleaut32.dll
    psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll
    ws2_32.dll)
foreach(entry IN LISTS names)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(TOLOWER "${dll}" dll)
  list(FIND known_dlls "${dll}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${EXE} imports ${dll} at load time, which is not one of Windows' KnownDLLs")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
if(NOT dump MATCHES "Subsystem[ \t]+00000002")
  message(FATAL_ERROR "${EXE} is not a GUI-subsystem program")
endif()
if(NOT dump MATCHES "Resource Directory")
  message(FATAL_ERROR "${EXE} has no resources (manifest, version)")
endif()
