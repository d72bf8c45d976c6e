#!/usr/bin/env bash
# scripts/lint refuses each include against the module edges, and passes the same tree
# without it. Runs the lint on a small git tree of its own.
set -euo pipefail
lint=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q
mkdir -p scripts src/ui/widgets src/app/core src/app/views/history src/app/views/quick src/app/dialogs src/websrv
cp "$lint" scripts/lint
printf '#pragma once\n' > src/app/core/app.h
printf '#pragma once\n' > src/app/views/history/history.h
printf '#pragma once\n#include "app/core/app.h"\n' > src/app/views/quick/quick_popup.h
printf '#pragma once\n#include "app/views/history/history.h"\n' > src/app/core/frame.h
printf '#pragma once\n' > src/ui/widgets/widgets.h
printf '#pragma once\n' > src/websrv/server.h
git add -A && git commit -q -m base
bash scripts/lint >/dev/null || { echo "the clean tree fails the lint"; exit 1; }

expect_refused() {  # file, include
  local before
  before=$(cat "$1")
  printf '#include "%s"\n' "$2" >> "$1"
  git add -A
  if out=$(bash scripts/lint); then
    echo "not refused: $1 including $2"
    exit 1
  fi
  grep -q "must not include $2" <<<"$out" || { echo "refused for another reason: $out"; exit 1; }
  printf '%s\n' "$before" > "$1"
  git add -A
}
expect_refused src/ui/widgets/widgets.h app/core/app.h
expect_refused src/app/views/quick/quick_popup.h app/views/history/history.h
expect_refused src/app/views/history/history.h app/dialogs/install.h
expect_refused src/websrv/server.h app/core/app.h
bash scripts/lint >/dev/null || { echo "the restored tree fails the lint"; exit 1; }
echo "lint edges: 4 refused, clean tree passes"
