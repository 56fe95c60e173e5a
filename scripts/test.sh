#!/usr/bin/env bash
# Builds the installer and runs every test twice: once in a Release build, once in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, then builds the fuzz targets with
# clang 16 and runs each for a few seconds on its seed corpus. Last it cross-builds the Windows
# .exe and runs its unit tests and the end-to-end suite against it under Wine (a first run
# cross-builds the libraries, about ten minutes); TAMSEL_WINDOWS=0 leaves that out. Installs
# missing dependencies first. FUZZ_SECONDS sets the time per fuzz target (0 skips fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" -gt 0 ]; then
  scripts/install-deps.sh --fuzz
else
  scripts/install-deps.sh
fi

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Warnings are errors here, so that a new one cannot land unnoticed.
run_suite build -DCMAKE_BUILD_TYPE=Release -DTAMSEL_WARNINGS_AS_ERRORS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON -DTAMSEL_WARNINGS_AS_ERRORS=ON

# New inputs go to a scratch directory so that the seed corpora stay as they are; a crash
# leaves its input in build-fuzz/artifacts/.
run_fuzzers() {
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
    -DTAMSEL_FUZZ=ON -DTAMSEL_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  mkdir -p build-fuzz/artifacts
  local target scratch
  for target in fuzz/corpus/*/; do
    target=$(basename "$target")
    scratch=$(mktemp -d)
    echo "Fuzzing $target for ${fuzz_seconds}s"
    if ! build-fuzz/fuzz/fuzz_"$target" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix=build-fuzz/artifacts/"$target"- \
        "$scratch" fuzz/corpus/"$target" >build-fuzz/fuzz-"$target".log 2>&1; then
      rm -rf "$scratch"
      tail -n 40 build-fuzz/fuzz-"$target".log
      echo "Fuzz target $target failed (log: build-fuzz/fuzz-$target.log)" >&2
      return 1
    fi
    rm -rf "$scratch"
  done
}
# The end-to-end suite of the Release build runs against the .exe through its Wine wrapper.
run_windows() {
  local start=$SECONDS
  JOBS=$jobs scripts/build-windows.sh --build
  ctest --test-dir build-windows --output-on-failure -j "$jobs"
  TAMSEL_E2E_INSTALLER="$PWD/build-windows/tamsel-installer-wine" \
    ctest --test-dir build --output-on-failure -j "$jobs" -L e2e
  echo "Windows build and tests: $((SECONDS - start))s"
}

done_parts="Release and sanitizer builds"
if [ "$fuzz_seconds" -gt 0 ]; then
  run_fuzzers
  done_parts+=", fuzz targets"
fi
if [ "${TAMSEL_WINDOWS:-1}" = 0 ]; then
  echo "Windows build skipped (TAMSEL_WINDOWS=0)."
else
  run_windows
  done_parts+=", Windows build under Wine"
fi
echo "All tests passed ($done_parts)."
