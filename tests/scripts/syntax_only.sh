#!/bin/sh
# Compiler launcher of the test files' include check (tvx_test in tests/CMakeLists.txt): runs the
# compile command given, which carries -fsyntax-only and so writes no object, then leaves an
# empty object file where the command named one, so that the build sees the check done and runs
# it again only when the file or a header it includes changes.
set -e
"$@"
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    out=$arg
  fi
  prev=$arg
done
if [ -n "$out" ]; then
  : >"$out"
fi
