#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt) with clang into build-fuzz/ and
# runs each for SECONDS (default 60), starting from its seed corpus in fuzz/corpus/,
# with the dictionary fuzz/<target>.dict where there is one.
# The corpus grown by a run stays in build-fuzz/corpus/; an input that fails a target
# is kept in build-fuzz/artifacts/<target>/, and the script then fails. Prints the
# executions of each target.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets

# The fault guard's handlers do not stand in ASan's way here: no target installs them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=()
while read -r target; do
  [ -n "$target" ] || continue
  corpus="build-fuzz/corpus/$target"
  artifacts="build-fuzz/artifacts/$target"
  log="build-fuzz/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts"
  dictionary=()
  [ -f "fuzz/$target.dict" ] && dictionary=(-dict="fuzz/$target.dict")
  status=0
  "build-fuzz/bin/fuzz_$target" "$corpus" "fuzz/corpus/$target" "${dictionary[@]}" \
    -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $status); the input is in $artifacts/:"
    grep -aE "^fuzz:|ERROR|SUMMARY|==[0-9]+==|runtime error|deadly signal|Test unit written" "$log" |
      head -20
    failed+=("$target")
  fi
done <build-fuzz/fuzz_targets.txt

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
