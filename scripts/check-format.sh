#!/bin/sh
# Refuses a tree whose C++ files differ from what clang-format (Debian 12's,
# with the repository's .clang-format) makes of them, naming each place.
# Fix with: clang-format -i FILE...
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is missing: run scripts/install-deps.sh" >&2; exit 1; }
files=$(git ls-files '*.cpp' '*.hpp' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "the tree is not clang-formatted (see above); run clang-format -i on those files" >&2
  exit 1
fi
