#!/usr/bin/env bash
# scripts/lint refuses each include against the module edges and the floors of the
# application, a module it does not know, a backend header in portable code, a sleep
# in a test and test, benchmark or fuzz code built without the program's warnings, and
# passes the same tree without them. Runs the lint on a small git tree of its own.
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
# Test folders held to the program's warnings: by their own call, or by their parent's
# before it adds them; one that builds nothing needs none.
printf 'add_subdirectory(app)\nadd_subdirectory(lint)\nadd_subdirectory(platform)\n' > tests/CMakeLists.txt
printf 'vorrel_code_warnings()\nvorrel_test(app_tests SOURCES plain_test.cpp)\nadd_subdirectory(views)\n' \
  > tests/app/CMakeLists.txt
mkdir -p tests/app/views tests/lint tests/platform/win32 bench fuzz
printf 'add_executable(view_tests view_test.cpp)\n' > tests/app/views/CMakeLists.txt
printf 'add_test(NAME Lint.Edges COMMAND bash edges.sh)\n' > tests/lint/CMakeLists.txt
printf '# add_executable(helper helper.cpp) is built below\nvorrel_code_warnings()\nadd_executable(helper helper.cpp)\n' \
  > tests/platform/CMakeLists.txt
printf 'add_library(bench_deps INTERFACE)\nvorrel_code_warnings()\nadd_executable(bench_x bench_x.cpp)\n' \
  > bench/CMakeLists.txt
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
# Test, benchmark and fuzz code built without the program's warnings: a folder without
# the call, with it after its first target, or covered only by a parent's call that
# comes after the parent adds its folders.
unwarned='Code built without the program'"'"'s warnings'
expect_refused tests/db/CMakeLists.txt 'vorrel_module_tests(db_tests)' "$unwarned"
expect_refused fuzz/CMakeLists.txt $'vorrel_fuzz_target(fuzz_json)\nvorrel_code_warnings()' "$unwarned"
expect_refused tests/lint/CMakeLists.txt 'add_library(lint_support STATIC support.cpp)' "$unwarned"
expect_refused tests/platform/win32/CMakeLists.txt 'add_executable(helper_win32 helper_win32.cpp)' "$unwarned"
printf 'add_subdirectory(views)\nvorrel_code_warnings()\nvorrel_test(app_tests SOURCES plain_test.cpp)\n' \
  > tests/app/CMakeLists.txt
expect_refused tests/app/views/CMakeLists.txt '' "tests/app/views/CMakeLists.txt"
git checkout -q HEAD -- tests/app/CMakeLists.txt
refused=$((refused + 11))
bash scripts/lint >/dev/null || { echo "the restored tree fails the lint"; exit 1; }
echo "lint edges: $refused refused, clean tree passes"
