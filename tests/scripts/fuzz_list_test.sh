#!/usr/bin/env bash
# The fuzz runner names exactly the targets that exist: one per fuzz/fuzz_*.cpp, each with seeds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
listed=$(scripts/fuzz.sh --list)
expected=$(for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
if [ "$listed" != "$expected" ]; then
    printf 'fuzz.sh --list gave:\n%s\nexpected:\n%s\n' "$listed" "$expected" >&2
    exit 1
fi
for t in $listed; do
    [ -d "fuzz/corpus/$t" ] || { echo "no seeds for $t in fuzz/corpus" >&2; exit 1; }
done
