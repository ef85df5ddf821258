#!/usr/bin/env bash
# kelvane-cli's bash completion, driven by bash with bash-completion as a shell at the prompt
# would: what it offers for a line typed so far, case by case.
#   tests/scripts/completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=${1:?usage: completion_test.sh COMPLETION_FILE}
source /usr/share/bash-completion/bash_completion
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/device"
failed=0

# The words offered for LINE (completed at its end), one a line.
offered() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kelvane_cli kelvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# LINE, then the words that must be offered exactly ("" none), or ~PATTERN: every word matches.
check() {
    local line=$1 expected=$2 got
    got=$(offered "$line" | tr '\n' ' ' | sed 's/ $//')
    if [[ $expected == "~"* ]]; then
        local word
        for word in $got; do
            [[ $word == ${expected#\~} ]] || { echo "'$line': offered $word" >&2; failed=1; }
        done
    elif [ "$got" != "$expected" ]; then
        echo "'$line': offered '$got', expected '$expected'" >&2
        failed=1
    fi
}

# Devices that are not there are never offered as a pattern.
check "kelvane-cli read --port /dev/" "~/dev/[!*]*[!*]"
check "kelvane-cli read --port /dev/serial/by-id/" ""
check "kelvane-cli read --port $work/de" "$work/device"
# serve's --port is NAME=PATH: the path after the name, with the name kept.
check "kelvane-cli serve --port hall=$work/de" "hall=$work/device"
check "kelvane-cli serve --port hall=/dev/serial/by-id/" ""
check "kelvane-cli serve --port ha" ""
check "kelvane-cli serve --format " "csv influx"
check "kelvane-cli watch --format " "csv hex influx json"
check "kelvane-cli serve --ch" "--check"
check "kelvane-cli serve --mqtt-d" "--mqtt-discovery"
check "kelvane-cli " "--help --version plan ports read serve show watch"

[ "$failed" = 0 ] && echo "completion: every case as expected"
exit "$failed"
