#!/usr/bin/env bash
# Fetches one version of a Debian source package through apt and unpacks it into the build tree:
#   scripts/fetch-source.sh PACKAGE VERSION
# The result is build/sources/PACKAGE (a link to the unpacked PACKAGE-UPSTREAM folder) with the
# Debian version in build/sources/PACKAGE.version; nothing is fetched when that version is there.
# apt verifies the .dsc against the Sources index that Debian's release key signs, and
# dpkg-source refuses to unpack a tarball whose checksum differs from the .dsc. The machine's apt
# configuration is not changed: apt reads a private list of sources (the machine's own, as
# deb-src) into private folders of indexes and caches, for this one fetch, and they go with it.
set -euo pipefail
package=${1:?usage: fetch-source.sh PACKAGE VERSION}
version=${2:?usage: fetch-source.sh PACKAGE VERSION}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sources=$root/build/sources
if [ -d "$sources/$package" ] && [ "$(cat "$sources/$package.version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
mkdir -p "$sources"
work=$(mktemp -d "$sources/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetching Debian's source package $package $version"
# The machine's sources as deb-src: deb822 stanzas of sources.list.d/*.sources get Types:
# deb-src, one-line entries of sources.list and sources.list.d/*.list become deb-src lines; the
# keys they name (Signed-By) and apt's trusted keys stay the machine's.
apt=$work/apt
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed -E 's/^Types:.*\<deb\>.*$/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file"
done >"$apt/sources.list"
private=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
# --download-only: apt checks the files' hashes; unpacking is dpkg-source's own step below.
if ! apt-get "${private[@]}" update >"$work/apt.log" 2>&1 ||
    ! (cd "$work" && apt-get "${private[@]}" source --download-only "$package=$version" \
        >>"$work/apt.log" 2>&1); then
    cat "$work/apt.log" >&2
    echo "fetch-source: apt-get source $package=$version failed (is that version still in the" \
        "archive of the machine's apt sources?)" >&2
    exit 1
fi
dsc=$(ls "$work"/*.dsc)
# The uploader's own signature on the .dsc needs Debian's keyring of developers; the chain through
# the archive's signed index above is what vouches for it here.
(cd "$work" && dpkg-source -x "$dsc" unpacked >"$work/dpkg-source.log" 2>&1) ||
    { cat "$work/dpkg-source.log" >&2; echo "fetch-source: dpkg-source could not unpack $dsc" >&2; exit 1; }
rm -rf "$sources/$package"
mv "$work/unpacked" "$sources/$package"
echo "$version" >"$sources/$package.version"
