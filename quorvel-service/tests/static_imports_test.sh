#!/bin/sh
# The programs' static imports are resolved before main, when the program's own folder is still
# searched first; only the KnownDLLs (and ntdll and the API sets, which the loader never looks
# for on disk) are always taken from System32. Any other DLL must be delay-loaded or loaded
# from System32 by name. Arguments: objdump, then the programs.
set -u
objdump=$1
shift
known='advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll
shlwapi.dll user32.dll wldap32.dll ws2_32.dll ntdll.dll'
known=$(echo $known)
failures=0
for program in "$@"; do
  # The static import table comes before the delay-import table in objdump's output.
  names=$("$objdump" -p "$program" |
    sed -n '/^The Import Tables/,/^The Delay Import Tables/p' |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  if [ -z "$names" ]; then
    echo "FAIL: no static imports read from $program" >&2
    failures=$((failures + 1))
    continue
  fi
  for name in $names; do
    case " $known " in
      *" $name "*) continue ;;
    esac
    case "$name" in
      api-ms-win-* | ext-ms-win-*) continue ;;
    esac
    echo "FAIL: $(basename "$program") imports $name statically, which is no KnownDLL" >&2
    failures=$((failures + 1))
  done
  echo "$(basename "$program"): $(echo $names)"
done
[ "$failures" = 0 ]
