#!/usr/bin/env bash
# Prints the JavaScript test files that run on Windows, one a line, and
# writes the skipped ones with their reasons to standard error; the list is
# js-tests.txt beside this script.
set -euo pipefail
list=$(dirname "$0")/js-tests.txt
while IFS= read -r line; do
  # A checkout with Windows line ends.
  line=${line%$'\r'}
  case "$line" in
    "run "*) echo "${line#run }" ;;
    "skip "*) echo "skipped on Windows: ${line#skip }" >&2 ;;
  esac
done <"$list"
