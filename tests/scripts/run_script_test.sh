#!/usr/bin/env bash
# scripts/run on a copy of the scripts, with the system's tools replaced by stand-ins
# that write down how they were called and report every package as missing: it asks
# the package manager for the program's packages only, never runs npm, configures the
# release build without tests or benchmarks and builds the program alone. The plain
# scripts/setup still installs the test packages and the peers.
set -euo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build/release/src"
cp "$scripts/run" "$scripts/setup" "$work/repo/scripts/"
log="$work/calls.log"
for tool in apt-get sudo npm cmake node; do
  printf '#!/usr/bin/env bash\necho "%s $*" >> "%s"\n' "$tool" "$log" > "$work/bin/$tool"
done
# Nothing is installed; npm's peers never report a version.
printf '#!/usr/bin/env bash\nexit 1\n' > "$work/bin/dpkg-query"
# sudo runs what it is given, the stand-ins included.
printf '#!/usr/bin/env bash\necho "sudo $*" >> "%s"\n"$@"\n' "$log" > "$work/bin/sudo"
printf '#!/usr/bin/env bash\necho "vorrel $*" >> "%s"\n' "$log" > "$work/repo/build/release/src/vorrel"
chmod +x "$work"/bin/* "$work/repo/build/release/src/vorrel"

fail() {
  echo "$1"
  echo "--- calls:"
  cat "$log" 2>/dev/null || true
  exit 1
}

PATH="$work/bin:$PATH" DISPLAY=:99 bash "$work/repo/scripts/run" --flag >"$work/run.out" 2>&1 || fail "scripts/run failed: $(tail -n 3 "$work/run.out")"
install=$(grep '^apt-get install' "$log" || true)
[ -n "$install" ] || fail "no package was installed"
for p in libimgui-dev libglfw3-dev fonts-noto-cjk libsqlite3-dev cmake; do
  grep -qw -- "$p" <<<"$install" || fail "running needs $p"
done
for p in libgtest-dev libbenchmark-dev xvfb xdotool openbox chromium clang-16 nodejs npm; do
  ! grep -qw -- "$p" <<<"$install" || fail "running installed the test package $p"
done
! grep -q '^npm ' "$log" || fail "running ran npm"
grep -q '^cmake --preset release .*-DVORREL_BUILD_TESTS=OFF' "$log" || fail "the release build configures the tests"
grep -q '^cmake --preset release .*-DVORREL_BUILD_BENCH=OFF' "$log" || fail "the release build configures the benchmarks"
grep -q '^cmake --build --preset release --target vorrel' "$log" || fail "the program alone is built"
grep -q '^vorrel --flag' "$log" || fail "the program is started with its arguments"

# The test set-up keeps everything.
: > "$log"
PATH="$work/bin:$PATH" bash "$work/repo/scripts/setup" >/dev/null 2>&1 || true
install=$(grep '^apt-get install' "$log" | head -n1 || true)
for p in libgtest-dev xvfb openbox libimgui-dev; do
  grep -qw -- "$p" <<<"$install" || fail "scripts/setup no longer installs $p"
done
grep -q '^npm install' "$log" || fail "scripts/setup no longer installs the peers"
echo ok
