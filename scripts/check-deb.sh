#!/usr/bin/env bash
# Builds the Debian package from a native build tree and checks it:
#   scripts/check-deb.sh BUILD_DIR
# - lintian reports no error (warnings are shown, not failed);
# - dpkg-deb -c lists exactly the files the README's table of installed files names;
# - every file under /etc is a conffile, and logrotate takes the package's rotation;
# - systemd-analyze verify accepts the unit, run against the package's own binary and manual
#   page, and systemd-analyze security rates it 2.5 or below (both skipped with a message where
#   systemd-analyze cannot run);
# - every command and option of kelvane-cli --help and kelvane-sim --help is in the manual
#   page and the bash completion of its tool;
# - the manual page's synopsis has every option of serve --help's usage and every format, and
#   the page has a FILES section;
# - the maintainer scripts keep the service's enabled state across a plain remove, the
#   description says what purge deletes, and bash-completion is recommended;
# - the package's Architecture is that of its programs (KELVANE_EMULATOR, e.g. "qemu-aarch64-static
#   -L /usr/aarch64-linux-gnu", runs those of a cross build).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:?usage: check-deb.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-deb: $*" >&2; failed=1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "check-deb: cpack failed" >&2; exit 1; }
deb=$(ls "$work"/out/kelvane_*.deb)
echo "package: $(basename "$deb")"

# lintian refuses nothing as root, but says so on stderr.
lintian --info "$deb" >"$work/lintian" 2>/dev/null || true
grep -E '^W: ' "$work/lintian" || true
if grep -qE '^E: ' "$work/lintian"; then
    grep -E '^E: ' "$work/lintian" >&2
    fail "lintian reports errors"
fi

# The rows of the README's Debian install section that start with an absolute path in backticks.
awk '/^## Installing on Debian/ { inside = 1; next } /^## / { inside = 0 } inside' "$root/README.md" |
    sed -n 's/^| `\(\/[^`]*\)` |.*/\1/p' | sort >"$work/documented"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/packed"
if ! diff -u "$work/documented" "$work/packed" >"$work/contents.diff"; then
    cat "$work/contents.diff" >&2
    fail "the package holds other files than the README lists (- README, + package)"
fi

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
grep '^/etc/' "$work/packed" >"$work/etc-files" || true
if ! diff -u <(sort "$work/control/conffiles") "$work/etc-files" >"$work/conffiles.diff"; then
    cat "$work/conffiles.diff" >&2
    fail "the files under /etc are not exactly the package's conffiles (- conffiles, + package)"
fi
rotation=$work/root/etc/logrotate.d/kelvane
if ! command -v logrotate >/dev/null; then
    echo "check-deb: logrotate not available: the rotation is not checked"
else
    # The service's user exists only once the package is installed: root stands in for it.
    sed 's/^\([[:space:]]*su\) .*/\1 root root/' "$rotation" >"$work/rotation"
    logrotate -d -s "$work/rotation.state" "$work/rotation" >"$work/logrotate" 2>&1 || true
    if grep -E '^error:' "$work/logrotate" >&2 || ! grep -q 'rotating pattern' "$work/logrotate"; then
        fail "logrotate does not take /etc/logrotate.d/kelvane"
    else
        echo "logrotate: /etc/logrotate.d/kelvane accepted"
    fi
fi
unit=kelvane-serve.service
if ! command -v systemd-analyze >/dev/null; then
    echo "check-deb: systemd-analyze not available: unit not verified"
elif ! systemd-analyze --version >/dev/null 2>&1; then
    echo "check-deb: systemd-analyze cannot run here: unit not verified"
else
    # The unit names /usr/bin/kelvane-cli, which must exist for verify: point it at the
    # package's copy, and man at the package's manual pages.
    sed "s|/usr/bin/kelvane-cli|$work/root/usr/bin/kelvane-cli|" \
        "$work/root/lib/systemd/system/$unit" >"$work/$unit"
    if ! MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/$unit" \
        >"$work/verify" 2>&1 || [ -s "$work/verify" ]; then
        cat "$work/verify" >&2
        fail "systemd-analyze verify does not accept $unit"
    else
        echo "systemd-analyze verify: $unit accepted"
    fi
    # The hardening (docs/serve.md): an exposure of 2.5 or below, on systemd's scale of 10.
    systemd-analyze security --offline=true --threshold=25 "$work/$unit" >"$work/security" 2>&1 ||
        fail "systemd-analyze security rates $unit above 2.5: $(grep -E 'Overall' "$work/security")"
    echo "systemd-analyze security: $(sed -n 's/^.*Overall exposure level for [^:]*: //p' "$work/security")"
fi

# The ELF machine of each program against the Architecture field.
architecture=$(dpkg-deb -f "$deb" Architecture)
case "$architecture" in
amd64) machine="X86-64" ;;
arm64) machine="AArch64" ;;
armhf) machine="ARM" ;;
*) machine= ; fail "unexpected Architecture: $architecture" ;;
esac
for tool in kelvane-cli kelvane-sim; do
    elf=$(LC_ALL=C readelf -h "$work/root/usr/bin/$tool" | sed -n 's/^ *Machine: *//p')
    [[ "$elf" == *"$machine"* ]] || fail "$tool is built for $elf, the package says $architecture"
done
echo "architecture: $architecture, depends: $(dpkg-deb -f "$deb" Depends)"

# The maintainer scripts' service handling, with stand-ins that record what they are asked
# (nothing on the machine is touched; purge, which deletes /var/lib/kelvane, is not run): a
# plain remove keeps whether the service was enabled (mask, not purge), and a reinstall enables
# it again where it was.
stubs=$work/stubs
mkdir -p "$stubs"
for command in deb-systemd-helper deb-systemd-invoke systemctl adduser getent; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$work/calls" >"$stubs/$command"
    chmod +x "$stubs/$command"
done
: >"$work/calls"
PATH="$stubs:$PATH" sh "$work/control/postrm" remove >/dev/null 2>&1 || fail "postrm remove failed"
grep -q '^deb-systemd-helper mask kelvane-serve.service$' "$work/calls" ||
    fail "postrm remove does not keep the service's enabled state (no deb-systemd-helper mask)"
grep -q 'deb-systemd-helper purge' "$work/calls" &&
    fail "postrm remove forgets that the service was enabled (deb-systemd-helper purge)"
: >"$work/calls"
PATH="$stubs:$PATH" sh "$work/control/postinst" configure >/dev/null 2>&1 ||
    fail "postinst configure failed"
grep -q '^deb-systemd-helper enable kelvane-serve.service$' "$work/calls" ||
    fail "postinst does not enable a service that was enabled before a remove"
grep -q 'Purging the package deletes /var/lib/kelvane' <(dpkg-deb -f "$deb" Description) ||
    fail "the package description does not say what purge deletes"
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "no Recommends: bash-completion"

read -r -a emulator <<<"${KELVANE_EMULATOR:-}"
for tool in kelvane-cli kelvane-sim; do
    help=$("${emulator[@]}" "$work/root/usr/bin/$tool" --help)
    words=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
    words+=" "$(sed -n "s/^  $tool \([a-z]\+\).*/\1/p" <<<"$help" | sort -u)
    man=$(zcat "$work/root/usr/share/man/man1/$tool.1.gz" | sed 's/\\-/-/g')
    completion=$(cat "$work/root/usr/share/bash-completion/completions/$tool")
    for word in $words; do
        grep -qw -- "$word" <<<"$man" || fail "$tool: $word is missing from its manual page"
        grep -qw -- "$word" <<<"$completion" || fail "$tool: $word is missing from its completion"
    done
done

# The manual page's synopsis gives serve as serve --help's usage does, every option of it, and
# every format of read and watch.
synopsis=$(zcat "$work/root/usr/share/man/man1/kelvane-cli.1.gz" | sed 's/\\-/-/g' |
    awk '/^\.SH SYNOPSIS/ { inside = 1; next } /^\.SH/ { inside = 0 } inside')
# (The help is taken whole first: awk stops reading early, which would end the writer with
# SIGPIPE under pipefail.)
serve_help=$("${emulator[@]}" "$work/root/usr/bin/kelvane-cli" serve --help)
usage=$(awk 'NR > 1 && !/^ / { exit } NR > 1' <<<"$serve_help")
for word in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$usage" | sort -u); do
    grep -qw -- "$word" <<<"$synopsis" || fail "kelvane-cli.1: $word of serve's usage is missing from the synopsis"
done
for format in table csv json hex influx; do
    grep -q "$format" <<<"$synopsis" || fail "kelvane-cli.1: the format $format is missing from the synopsis"
done
grep -q '^\.SH FILES' <(zcat "$work/root/usr/share/man/man1/kelvane-cli.1.gz") ||
    fail "kelvane-cli.1 has no FILES section"

[ "$failed" = 0 ] && echo "check-deb: all checks passed"
exit "$failed"
