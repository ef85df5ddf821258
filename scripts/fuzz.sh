#!/usr/bin/env bash
# Runs every fuzz target (libFuzzer, with ASan and UBSan) and prints per target its executions,
# coverage and findings.
#   scripts/fuzz.sh [--time SECONDS | --runs N] [--jobs N] [TARGET...]
#   scripts/fuzz.sh --list       the targets, one a line
# Defaults: 60 seconds per target, all targets in parallel. Seeds come from fuzz/corpus/<target>;
# the growing corpus and any finding (crash-*, leak-*, timeout-*) stay in build/fuzz/work/<target>.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
cd "$root"

limit=(-max_total_time=60)
jobs=$(nproc)
targets=()
list_only=0
while [ $# -gt 0 ]; do
    case "$1" in
    --time) limit=(-max_total_time="$2"); shift 2 ;;
    --runs) limit=(-runs="$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --list) list_only=1; shift ;;
    -h | --help) sed -n '2,7p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done

# The targets are the fuzz_*.cpp files, as fuzz/CMakeLists.txt builds them.
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
if [ "$list_only" = 1 ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi

"$here/install-deps.sh"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null

work=build/fuzz/work
run_target() {
    local t=$1 dir=$work/$1
    mkdir -p "$dir/corpus" "$dir/findings"
    "build/fuzz/fuzz/$t" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$dir/findings/" \
        "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || true
}
running=0
for t in "${targets[@]}"; do
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

# Every target gets its row, whatever its log holds: a target that crashed has no final stats
# (and maybe no artifact, if it died outside libFuzzer's handler), which counts as a finding.
status=0
printf '%-20s %14s %8s %8s %9s\n' target executions seconds coverage findings
for t in "${targets[@]}"; do
    log=$work/$t/log
    runs=$( (grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" || true) | grep -o '[0-9]*$' | tail -1)
    secs=$( (grep -o 'Done [0-9]* runs in [0-9]* second' "$log" || true) | awk '{print $5}' | tail -1)
    cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | awk '{print $2}' | tail -1)
    findings=$(find "$work/$t/findings" -type f | wc -l)
    ended=1
    grep -q '^Done [0-9]* runs' "$log" 2>/dev/null || ended=0
    if [ "$ended" = 0 ] && [ "$findings" -eq 0 ]; then findings=1; fi
    printf '%-20s %14s %8s %8s %9s\n' "$t" "${runs:-?}" "${secs:-?}" "${cov:-?}" "$findings"
    if [ "$findings" -gt 0 ]; then
        status=1
        find "$work/$t/findings" -type f | sed 's/^/    finding: /'
        if [ "$ended" = 0 ]; then
            echo "    finding: $t ended without its final line; its log: $log"
            (grep -m 3 -E 'runtime error|ERROR: |SUMMARY' "$log" || true) | sed 's/^/        /'
        fi
    fi
done
exit $status
