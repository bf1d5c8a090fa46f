#!/usr/bin/env bash
# The test command (CI runs it). Installs what the build and the tests need, then runs
# these stages, each in a build folder of its own:
#   normal  build/       everything, RelWithDebInfo; every test
#   asan    build-asan/  everything with AddressSanitizer and UndefinedBehaviorSanitizer
#                        (the response benchmark left out); every test
#   tsan    build-tsan/  the programs of the threaded tests with ThreadSanitizer; their
#                        tests, but for those that raise faults (below) and the heavy ones
#   fuzz    build-fuzz/  every fuzz target (clang, libFuzzer) for FUZZ_SECONDS each
#                        (default 20)
# A sanitizer report fails a stage, also one from a program a test started: reports go
# to files in <build folder>/sanitizer-reports/, which are printed at the end. The run
# goes through every stage and fails when any failed.
# Usage: scripts/test.sh [STAGE...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(normal asan tsan fuzz)
jobs=$(nproc)
suppressions="$root/scripts/sanitizers"

bash scripts/install-deps.sh || exit 1

elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# configure_and_build FOLDER TARGET CMAKE_ARGS...
configure_and_build() {
  local folder=$1 target=$2
  shift 2
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$folder" -j"$jobs" --target "$target"
}

# run_ctest FOLDER CTEST_ARGS...: the tests, then any sanitizer report left behind.
run_ctest() {
  local folder=$1
  shift
  local reports="$root/$folder/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  (cd "$folder" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    echo "test: sanitizer reports in $reports:"
    for report in "$reports"/*; do
      echo "---- $report"
      cat "$report"
    done
    status=1
  fi
  return $status
}

stage_normal() {
  python3 scripts/check-layering.py && configure_and_build build all && run_ctest build
}

# The fault guard turns faults into exceptions with handlers of its own: the sanitizer
# leaves SIGSEGV, SIGBUS, SIGFPE and SIGILL to them.
stage_asan() {
  configure_and_build build-asan all -DTORVANE_SANITIZE=address,undefined || return 1
  local reports="$root/build-asan/sanitizer-reports"
  ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp:log_path=$reports/ubsan" \
    LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0" \
    run_ctest build-asan
}

# ThreadSanitizer takes a signal handler to be running until it returns; the fault
# guard's handlers leave by throwing, so the tests that raise faults inside guards
# (their names say "Fault", and the crash report's) stay out of this stage.
stage_tsan() {
  configure_and_build build-tsan threaded_tests -DTORVANE_SANITIZE=thread || return 1
  local reports="$root/build-tsan/sanitizer-reports"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:log_path=$reports/tsan" \
    run_ctest build-tsan -L threaded -LE heavy -E 'Fault|^CrashReportTest\.'
}

stage_fuzz() {
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
}

failed=()
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "test: unknown stage $stage (normal, asan, tsan, fuzz)"
    exit 2
  fi
  start=$(date +%s)
  echo "test: stage $stage"
  if "stage_$stage"; then
    echo "test: stage $stage passed in $(elapsed "$start")"
  else
    echo "test: stage $stage FAILED after $(elapsed "$start")"
    failed+=("$stage")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "test: failed stages: ${failed[*]}"
  exit 1
fi
echo "test: all stages passed"
