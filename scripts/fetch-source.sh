#!/usr/bin/env bash
# Fetches one version of a Debian source package through apt and unpacks it into the build tree:
#   scripts/fetch-source.sh PACKAGE VERSION
# The result is build/sources/PACKAGE (a link to the unpacked PACKAGE-UPSTREAM folder) with the
# Debian version in build/sources/PACKAGE.version; nothing is fetched when that version is there.
# apt verifies the .dsc against the Sources index that Debian's release key signs, and
# dpkg-source refuses to unpack a tarball whose checksum differs from the .dsc.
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
# --download-only: apt checks the files' hashes; unpacking is dpkg-source's own step below.
if ! (cd "$work" && apt-get source --download-only "$package=$version" >"$work/apt.log" 2>&1); then
    cat "$work/apt.log" >&2
    echo "fetch-source: apt-get source $package=$version failed (deb-src in apt's sources?" \
        "that version still in the archive?)" >&2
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
