#!/usr/bin/env bash
# Builds the fuzz targets of testing/fuzz with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang-16, in build-fuzz/) and runs each for the
# given number of seconds (default 60), one after another.
#
#   scripts/fuzz.sh [seconds] [target ...]     all targets unless some are named
#
# Each target starts from its seed corpus, testing/fuzz/corpus/NAME (read
# only), with the new inputs it finds kept in build-fuzz/corpus/NAME. An
# input that fails a target (a failed check, a sanitizer's report, a crash,
# a time-out or running out of memory) is kept as a file in
# build-fuzz/findings/NAME/, and the script exits non-zero when any target
# found one. Once the fault is mended, that input goes into the target's
# corpus, where every later run (and ctest, in the other builds) tries it.
#
# VARNDB_FUZZ_SKIP: names of targets that are built but not run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds] [target ...]" >&2; exit 2 ;; esac

scripts/deps.sh

build_dir=${VARNDB_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVARNDB_FUZZ=ON -DVARNDB_SANITIZE=address,undefined ${VARNDB_CMAKE_ARGS:-}
cmake --build "$build_dir" --target varndb_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in testing/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi

failed=()
for t in "${targets[@]}"; do
  if [[ " ${VARNDB_FUZZ_SKIP:-} " == *" $t "* ]]; then
    echo "== $t: skipped (VARNDB_FUZZ_SKIP)"
    continue
  fi
  corpus=$build_dir/corpus/$t findings=$build_dir/findings/$t
  mkdir -p "$corpus" "$findings"
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -f "testing/fuzz/$t.dict" ] && opts+=(-dict="testing/fuzz/$t.dict")
  echo "== $t: ${seconds}s"
  # A leak is a finding too; halt at the first report of either sanitizer.
  if ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
     "$build_dir/testing/fuzz/$t" "${opts[@]}" "$corpus" "testing/fuzz/corpus/$t" >"$build_dir/$t.log" 2>&1; then
    tail -n 12 "$build_dir/$t.log" | grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' || true
  else
    failed+=("$t")
    tail -n 60 "$build_dir/$t.log"
    echo "== $t: FOUND A FAULT; input kept in $findings/ (whole log: $build_dir/$t.log)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
