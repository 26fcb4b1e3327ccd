#!/usr/bin/env bash
# Prints what the last CTest run in a build tree failed with: each failed test's name, then the
# lines of its output that tell why (assertion failures with the lines after them, sanitizer
# reports, crashes and time-outs). Used at the end of the test script, so that the end of a long
# run's output says what went wrong.
#   scripts/failures.sh BUILD-DIR LABEL
set -uo pipefail
dir=$1
label=$2
failed="$dir/Testing/Temporary/LastTestsFailed.log"
log="$dir/Testing/Temporary/LastTest.log"
if [ ! -s "$failed" ]; then
  exit 0
fi
echo "failures ($label):"
while IFS= read -r line; do
  name=${line#*:}
  echo "  test $name"
  if [ -f "$log" ]; then
    # The test's section of the log: from its "N/M Test: NAME" line to its end-time line.
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Test: / {
        rest = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", rest)
        if (rest == name || index(rest, name " ") == 1) { inside = 1; next }
      }
      inside && /^".*" end time:/ { inside = 0 }
      inside { print }
    ' "$log" |
      grep -E -A4 'Failure$|ThreadSanitizer:|AddressSanitizer:|runtime error:|:(err|warn):heap:|wine: Unhandled|Exception:|Timeout|Killed|Segmentation' |
      head -60 | sed 's/^/    /'
  fi
done <"$failed"
exit 0
