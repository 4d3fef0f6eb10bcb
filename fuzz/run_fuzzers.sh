#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each of them.
#
#   fuzz/run_fuzzers.sh [seconds per target] [parallel jobs per target] [target ...]
#
# Defaults: 10 seconds, 1 job, every target. Each target starts from its seed corpus
# (fuzz/corpus/<target>) and its kept regression inputs (fuzz/regressions/<target>);
# new inputs go to build-fuzz/corpus/<target>, crashing inputs to build-fuzz/crashes/.
# A crash keeps its input: copy it into fuzz/regressions/<target>/ once it is fixed, so
# that the replay test (ctest -L fuzz) keeps it.
#
# PELORIX_FUZZ_CI=1 (the CI script): a repeatable short run instead: a fixed random seed,
# a fresh corpus from the seeds, and a fixed number of inputs per target (about ten seconds
# each), so that a given tree always runs the same inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=${2:-1}
shift $(( $# > 2 ? 2 : $# )) || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(analysis parameter_file command_line plugin_y4m encode host_records)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzz targets need clang (./setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELORIX_FUZZ=ON -DPELORIX_BUILD_TESTS=OFF -DPELORIX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz -j"$(nproc)" >/dev/null

export PELORIX_REGISTRY_DIR="$PWD/build-fuzz/registry"
mkdir -p "$PELORIX_REGISTRY_DIR" build-fuzz/crashes
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
ci_runs() {
  case "$1" in
    analysis) echo 12000 ;; parameter_file) echo 15000 ;; command_line) echo 12000 ;;
    plugin_y4m) echo 150000 ;; encode) echo 700 ;; host_records) echo 3000 ;; *) echo 5000 ;;
  esac
}
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  if [ "${PELORIX_FUZZ_CI:-0}" = 1 ]; then
    corpus="build-fuzz/ci-corpus/$t"
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  log="build-fuzz/fuzz-$t.log"
  args=(-max_len=4096 -timeout=20 -rss_limit_mb=3072 -close_fd_mask=3
        -artifact_prefix="build-fuzz/crashes/$t-" -print_final_stats=1)
  if [ "${PELORIX_FUZZ_CI:-0}" = 1 ]; then
    args+=(-seed=1 -runs="$(ci_runs "$t")")
    echo "== $t: $(ci_runs "$t") inputs, seed 1"
  else
    args+=(-max_total_time="$seconds")
    echo "== $t: ${seconds}s, $jobs job(s)"
  fi
  if [ "$jobs" -gt 1 ] && [ "${PELORIX_FUZZ_CI:-0}" != 1 ]; then
    args+=(-fork="$jobs" -ignore_crashes=0)
  fi
  if ! build-fuzz/fuzz/fuzz_"$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "   FAILED (see $log and build-fuzz/crashes/)"
    status=1
  fi
  grep -E "stat::number_of_executed_units|^#[0-9]+.*DONE" "$log" | tail -n 2 | sed 's/^/   /' || true
done
exit $status
