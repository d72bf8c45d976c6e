#!/usr/bin/env bash
# scripts/lint refuses each include against the module edges and the floors of the
# application, a module it does not know, a backend header in portable code and a
# sleep in a test, and passes the same tree without them. Runs the lint on a small git
# tree of its own.
set -euo pipefail
lint=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q
mkdir -p scripts src/ui/widgets src/app/shell src/app/model src/app/state src/app/runs src/app/views/history \
  src/app/views/quick src/app/dialogs src/websrv src/platform/x11 src/platform/win32 src/clip tests/app tests/support
cp "$lint" scripts/lint
printf '#pragma once\n' > src/app/shell/app.h
printf '#pragma once\n' > src/app/model/shared_state.h
printf '#pragma once\n#include "app/model/shared_state.h"\n' > src/app/state/app_state.h
printf '#pragma once\n#include "app/state/app_state.h"\n' > src/app/runs/dispatch.h
printf '#pragma once\n#include "app/runs/dispatch.h"\n' > src/app/views/history/history.h
printf '#pragma once\n#include "app/state/app_state.h"\n' > src/app/views/quick/quick_popup.h
printf '#pragma once\n#include "app/shell/app.h"\n#include "app/views/history/history.h"\n' > src/app/shell/frame.h
printf '#pragma once\n' > src/ui/widgets/widgets.h
printf '#pragma once\n' > src/websrv/server.h
printf '#pragma once\n' > src/platform/x11/display_x11.h
printf '#pragma once\n#include "platform/x11/display_x11.h"\n' > src/platform/x11/clipboard_x11.h
printf '#pragma once\n' > src/platform/win32/window_win32.h
printf '#pragma once\n' > src/clip/capture.h
printf '#include "platform/x11/display_x11.h"\n' > tests/app/backend_test.cpp
printf '#include <thread>\nvoid wait() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }\n' \
  > tests/support/eventually.h
printf 'int x;\n' > tests/app/plain_test.cpp
git add -A && git -c user.name=lint-test -c user.email=lint-test@localhost commit -q -m base
bash scripts/lint >/dev/null || { echo "the clean tree fails the lint"; bash scripts/lint; exit 1; }

expect_refused() {  # file, line, what the lint says
  local existed=0 before=""
  if [ -e "$1" ]; then
    existed=1
    before=$(cat "$1")
  fi
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >> "$1"
  git add -A
  if out=$(bash scripts/lint); then
    echo "not refused: $1 with $2"
    exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "refused for another reason: $out"; exit 1; }
  if [ "$existed" = 1 ]; then printf '%s\n' "$before" > "$1"; else rm "$1"; fi
  git add -A
}
refused=0
include_refused() {  # file, include
  expect_refused "$1" "#include \"$2\"" "must not include $2"
  refused=$((refused + 1))
}
include_refused src/ui/widgets/widgets.h app/shell/app.h
include_refused src/websrv/server.h app/shell/app.h
# A view includes no other view and never the shell.
include_refused src/app/views/quick/quick_popup.h app/views/history/history.h
include_refused src/app/views/history/history.h app/dialogs/install.h
include_refused src/app/views/quick/quick_popup.h app/shell/app.h
include_refused src/app/dialogs/install.h app/shell/frame.h
# The floors below the views reach down only.
include_refused src/app/runs/dispatch.h app/views/history/history.h
include_refused src/app/state/app_state.h app/runs/dispatch.h
include_refused src/app/model/shared_state.h app/state/app_state.h
# A folder the lint has no row for.
expect_refused src/app/core/app.h '#include "app/model/shared_state.h"' "module app/core is not known to the lint"
expect_refused src/search/index.h '#include "base/text.h"' "module search is not known to the lint"
# Portable code reaches no backend, the Windows one included; tests may.
expect_refused src/clip/capture.h '#include "platform/x11/display_x11.h"' "Backend headers outside src/platform/"
expect_refused src/app/shell/frame.h '#include "platform/win32/window_win32.h"' "Backend headers outside src/platform/"
expect_refused src/ui/widgets/widgets.h '#include "platform/fake/clipboard_fake.h"' "Backend headers outside src/platform/"
# Tests outside tests/support wait on events, not sleeps.
expect_refused tests/app/plain_test.cpp 'void f() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }' \
  "Sleeps in tests"
refused=$((refused + 6))
bash scripts/lint >/dev/null || { echo "the restored tree fails the lint"; exit 1; }
echo "lint edges: $refused refused, clean tree passes"
