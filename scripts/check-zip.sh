#!/usr/bin/env bash
# Builds the Windows zip from a windows build tree and checks it:
#   scripts/check-zip.sh BUILD_DIR PROGRAM.exe...
# The zip must hold, at its top (it is unpacked into C:\Kelvane, as the guide says), exactly the
# programs named, LIESMICH.txt, LICENSE, the example serve.toml, the guides under docs\ and the
# folder logs\ the example logs into; the guide's table of the zip must list just that; every
# path under C:\Kelvane that the guide (docs/windows.md) or the read-me names must be in it, but
# for what the programs write under logs\; and every program may import only DLLs that come with
# Windows (no MinGW runtime beside it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
guide=$root/docs/windows.md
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
# One blank between names, so that the names at the list's line ends match as well.
system_dlls=" $(echo $system_dlls) "

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "check-zip: cpack failed" >&2; exit 1; }
zip=$(ls "$work"/out/kelvane-*.zip)
echo "zip: $(basename "$zip")"
unzip -q "$zip" -d "$work/unpacked"
unpacked=$work/unpacked

# Files as FILE, folders as FOLDER/.
(cd "$unpacked" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n' | sort) >"$work/held"
printf '%s\n' "$@" LIESMICH.txt LICENSE serve.toml logs/ docs/ docs/windows.md docs/cli.md \
    docs/serve.md docs/publishing.md | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/held" >&2; then
    fail "the zip holds other files than expected (- expected, + zip)"
fi

# The guide's table of what the zip holds: the first column of the rows under "| file |".
sed -n '/^| file | what it is |$/,/^$/p' "$guide" | sed -n 's/^| `\([^`]*\)` |.*/\1/p' |
    tr '\\' / | sort >"$work/listed"
grep -v '^docs/$' "$work/expected" | sort >"$work/expected-listed"
if ! diff -u "$work/expected-listed" "$work/listed" >&2; then
    fail "the table of the zip in docs/windows.md lists other files (- zip, + table)"
fi

# Paths under C:\Kelvane in the guide, the project's read-me and the zip's (without the full stop
# of a sentence's end).
named=$(grep -ohE 'C:\\Kelvane(\\[A-Za-z0-9._-]+)+' "$guide" "$root/README.md" "$unpacked/LIESMICH.txt" |
    sed 's/\.$//' | sort -u)
[ -n "$named" ] || fail "the guide and the read-me name no path under C:\\Kelvane"
for path in $named; do
    relative=${path#'C:\Kelvane\'}
    relative=${relative//\\//}
    case "$relative" in logs/?*) continue ;; esac # what the programs write
    [ -e "$unpacked/$relative" ] || fail "$path, named in the guide or a read-me, is not in the zip"
done

for program in "$@"; do
    [ -f "$unpacked/$program" ] || continue
    imports=$(x86_64-w64-mingw32-objdump -p "$unpacked/$program" |
        sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
    for dll in $imports; do
        [[ "$system_dlls" == *" $dll "* ]] || fail "$program needs $dll, which Windows does not have"
    done
    echo "$program imports: $(echo $imports)"
done

[ "$failed" = 0 ] && echo "check-zip: all checks passed"
exit "$failed"
