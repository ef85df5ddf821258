#!/usr/bin/env bash
# The README's package commands, run as written on a fresh clone of this repository (its last
# commit) in a temporary folder:
#   scripts/check-readme-package.sh
# The commands of the first code block under "Installing on Debian and Ubuntu" run in turn with
# 4 build jobs, all but the apt install (it would install the package on this machine): the
# package they name must then be there, and dpkg-deb must read it. Then Debian's source package of
# the Windows build is fetched in the clone, and apt's configuration must be as it was.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-readme-package: $*" >&2; exit 1; }

git clone --quiet "$root" "$work/kelvane"
cd "$work/kelvane"
awk '/^## Installing on Debian/ { inside = 1; next }
     /^## / { inside = 0 }
     inside && /^    / { sub(/^    /, ""); print; started = 1; next }
     inside && started { exit }' README.md >"$work/commands"
[ -s "$work/commands" ] || fail "no code block under 'Installing on Debian' in the README"
export CMAKE_BUILD_PARALLEL_LEVEL=4
package=
while IFS= read -r command; do
    if [[ "$command" == "sudo apt install "* ]]; then
        package=$(sed -E 's/^sudo apt install ([^ ]+).*/\1/' <<<"$command")
        continue
    fi
    echo "\$ $command"
    bash -euo pipefail -c "$command" >"$work/output" 2>&1 ||
        { tail -n 40 "$work/output" >&2; fail "the README's command failed: $command"; }
done <"$work/commands"
[ -n "$package" ] || fail "the README's commands install no package"
[ -f "$package" ] || fail "the README's commands made no $package"
dpkg-deb --info "$package" >/dev/null || fail "dpkg-deb cannot read $package"
echo "package: $package"

version=$(sed -n 's/^ *"$root\/scripts\/fetch-source.sh" mosquitto \(.*\)$/\1/p' \
    scripts/install-deps.sh | head -1)
[ -n "$version" ] || fail "no mosquitto version in scripts/install-deps.sh"
apt_state() { find /etc/apt -type f -exec md5sum {} + | sort; }
apt_state >"$work/apt-before"
scripts/fetch-source.sh mosquitto "$version"
apt_state >"$work/apt-after"
diff -u "$work/apt-before" "$work/apt-after" >&2 || fail "fetching the source changed /etc/apt"
[ -f build/sources/mosquitto/CMakeLists.txt ] || fail "the source of mosquitto $version is not unpacked"
echo "check-readme-package: the README's package commands work on a fresh clone"
