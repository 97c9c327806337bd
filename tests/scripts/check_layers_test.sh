#!/usr/bin/env bash
# scripts/check-layers passes a tree whose folders include only downwards, and fails (naming the
# file, the line and the layer) on an include that runs up a floor or out of the layers.
set -euo pipefail
check=${TVX_SOURCE_DIR:?}/scripts/check-layers
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/platform/os" "$tree/foundation" "$tree/manager/monitors" "$tree/desktop/ui" "$tree/tests/manager"
printf '#include "platform/os/Clock.h"\n#include <vector>\n' >"$tree/foundation/Logger.h"
printf '#include "foundation/Logger.h"\n#include "manager/Manager.h"\n#include "Neighbour.h"\n' \
  >"$tree/manager/monitors/MonitorChannel.cpp"
printf '#include "desktop/ui/Window.h"\n#include "control/Anything.h"\n' >"$tree/tests/manager/AnyTest.cpp"
"$check" --root "$tree" || { echo "FAIL: a clean tree was refused"; exit 1; }

cases=(
  'platform/os/Thread.h|foundation/Logger.h|the higher layer foundation/'
  'manager/monitors/MonitorChannel.h|desktop/ui/Window.h|the higher layer desktop/'
  'foundation/Sticky.h|tests/manager/Fixture.h|a folder outside the layers'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file target why <<<"$entry"
  printf '#pragma once\n  #  include "%s"\n' "$target" >"$tree/$file"
  if out=$("$check" --root "$tree"); then
    echo "FAIL: $file including $target passed"
    exit 1
  fi
  grep -qF "$file:2: includes \"$target\" from $why" <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }
  rm "$tree/$file"
done
"$check" --root "$tree"
echo "PASS"
