#!/bin/sh
# Fails when a C++ file of the repository departs from .clang-format; lists those files.
# Versions of clang-format lay code out differently, so the check uses the one Debian 12 ships.
# With --fix the files are formatted in place instead.
set -e
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$FORMAT" >/dev/null 2>&1 || { echo "check_format: $FORMAT not found (Debian package clang-format)" >&2; exit 2; }

files=$(git ls-files -- '*.cpp' '*.h')
if [ "$1" = "--fix" ]; then
  echo "$files" | xargs "$FORMAT" -i
  exit 0
fi

bad=""
for f in $files; do
  "$FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "These files depart from .clang-format (tools/check_format.sh --fix formats them):" >&2
  for f in $bad; do
    echo "  $f" >&2
    "$FORMAT" --dry-run "$f" 2>&1 | head -n 6 >&2
  done
  exit 1
fi
echo "check_format: $(echo "$files" | wc -l) files follow .clang-format"
