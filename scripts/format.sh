#!/usr/bin/env bash
# Formats every C++ file of the project with clang-format 16 and the repository's .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and fails if any do
# Files are those git knows or would add (tracked and untracked, not ignored): build trees are
# ignored and there is no third-party code in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format-16
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

mode=apply
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

files=()
while IFS= read -r -d '' f; do
  if [ -f "$f" ]; then
    files+=("$f")
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files"
  exit 0
fi

if [ "$mode" = apply ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

differ=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "format: $f differs from clang-format's layout"
    differ=$((differ + 1))
  fi
done
if [ "$differ" -ne 0 ]; then
  echo "format: $differ of ${#files[@]} files need scripts/format.sh"
  exit 1
fi
echo "format: ${#files[@]} files checked, all formatted"
