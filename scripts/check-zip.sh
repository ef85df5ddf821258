#!/usr/bin/env bash
# Builds the Windows zip from a windows build tree and checks it:
#   scripts/check-zip.sh BUILD_DIR PROGRAM.exe...
# The zip must hold exactly the programs named, LIESMICH.txt and LICENSE, and every program may
# import only DLLs that come with Windows (no MinGW runtime beside it).
set -euo pipefail
build=$(cd "${1:?usage: check-zip.sh BUILD_DIR PROGRAM.exe...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: check-zip.sh BUILD_DIR PROGRAM.exe..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-zip: $*" >&2; failed=1; }
# Windows' own DLLs, lower case.
system_dlls=" kernel32.dll user32.dll gdi32.dll advapi32.dll comctl32.dll comdlg32.dll shell32.dll
    shlwapi.dll setupapi.dll ole32.dll oleaut32.dll msvcrt.dll ws2_32.dll mswsock.dll bcrypt.dll
    crypt32.dll winmm.dll version.dll iphlpapi.dll ntdll.dll msimg32.dll uxtheme.dll "

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "check-zip: cpack failed" >&2; exit 1; }
zip=$(ls "$work"/out/kelvane-*.zip)
echo "zip: $(basename "$zip")"
unzip -q "$zip" -d "$work/unpacked"
top=$(ls "$work/unpacked")

(cd "$work/unpacked/$top" && find . -type f | sed 's|^\./||' | sort) >"$work/held"
printf '%s\n' "$@" LIESMICH.txt LICENSE | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/held" >&2; then
    fail "the zip holds other files than expected (- expected, + zip)"
fi

for program in "$@"; do
    [ -f "$work/unpacked/$top/$program" ] || continue
    imports=$(x86_64-w64-mingw32-objdump -p "$work/unpacked/$top/$program" |
        sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
    for dll in $imports; do
        [[ "$system_dlls" == *" $dll "* ]] || fail "$program needs $dll, which Windows does not have"
    done
    echo "$program imports: $(echo $imports)"
done

[ "$failed" = 0 ] && echo "check-zip: all checks passed"
exit "$failed"
