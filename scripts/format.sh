#!/usr/bin/env bash
# Formats every C++ file of the project with clang-format 16 and the repository's .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and fails if any do
# Files: in a git work tree, those git knows or would add (tracked and untracked, not ignored);
# elsewhere (a checkout without git), every C++ file outside the build trees. There is no
# third-party code in the repository. Finding no file at all fails: a check of nothing is no pass.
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
if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc'; }
else
  # The build trees (build*, and those the scripts' variables put inside the checkout, with the
  # Windows dependencies' headers) and test work folders.
  prune=(-path './build*' -o -path './testwork' -o -path './.git')
  for d in "${PN_BUILD_DIR:-}" "${PN_ASAN_BUILD_DIR:-}" "${PN_TSAN_BUILD_DIR:-}" \
    "${PN_FUZZ_BUILD_DIR:-}" "${PN_WINDOWS_BUILD_DIR:-}" "${PN_WINDEPS_PREFIX:-}"; do
    [ -n "$d" ] || continue
    d=$(realpath -m --relative-base=. -- "$d")
    case $d in /* | . | ..*) continue ;; esac
    prune+=(-o -path "./$d" -o -path "./$d.work")
  done
  list() {
    find . \( "${prune[@]}" \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0
  }
fi
while IFS= read -r -d '' f; do
  if [ -f "$f" ]; then
    files+=("${f#./}")
  fi
done < <(list)
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files found: nothing was checked" >&2
  exit 1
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
