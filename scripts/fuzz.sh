#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, into build/fuzz) and runs each of them
# for longer than the test run does, all in parallel, from the committed
# seeds and regression inputs. New inputs and crashes go to build/fuzz/work/.
# usage: scripts/fuzz.sh [seconds per target, default 600] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVO_FUZZ=ON -DKOLVO_BUILD_TESTS=OFF -DKOLVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target kolvo_fuzz_all -j "$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do t="${f#tests/fuzz/fuzz_}"; targets+=("${t%.cpp}"); done
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
pids=()
for t in "${targets[@]}"; do
  tests/fuzz/run_fuzz.sh "build/fuzz/tests/fuzz/fuzz_$t" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" \
    "build/fuzz/work/$t" "$seconds" >"build/fuzz/work-$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then result=clean; else result="FAILED (see build/fuzz/work-$t.log)"; status=1; fi
  stats=$(grep -E '^#[0-9]+.*DONE' "build/fuzz/work-$t.log" | tail -1 || true)
  echo "$t: $result $stats"
done
exit $status
