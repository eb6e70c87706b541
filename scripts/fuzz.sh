#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan+UBSan) in a build
# folder of their own and runs each, all at once, for the given number of
# seconds (default 600). Prints one line per target: executions, coverage and
# findings (crashes, leaks, time-outs, out-of-memory inputs). Exits 1 when a
# target found something or did not run.
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   FUZZ_CXX        the clang++ to use (default the newest clang++-N, as
#                   setup-debian.sh installs the release's: 16 on Debian 12,
#                   19 on 13)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build_dir=${FUZZ_BUILD_DIR:-$here/build-fuzz}
cxx=${FUZZ_CXX:-$(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n | tail -1)}
[ -n "$cxx" ] || { echo "fuzz: no clang++-N found (scripts/setup-debian.sh installs it)" >&2; exit 1; }
cc=${cxx/clang++/clang}
targets=(fuzz_json fuzz_glob fuzz_keyvalues fuzz_invite fuzz_manifest fuzz_ts_records fuzz_mcp_line fuzz_profile_code
  fuzz_assembly)

extra=()
if command -v ccache >/dev/null 2>&1; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORDA_FUZZ=ON \
  -DVORDA_BUILD_GUI=OFF -DVORDA_BUILD_TESTS=OFF -DVORDA_BUILD_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target vorda_fuzz

# Each run works on a copy of its seeds, so what it learns stays out of the
# repository; the run's own temporary folders go away with it.
run_dir="$build_dir/fuzz-run"
rm -rf "$run_dir"
mkdir -p "$run_dir/tmp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TMPDIR="$run_dir/tmp"
symbolizer=/usr/lib/llvm-${cxx##*-}/bin/llvm-symbolizer
if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run_dir/$t/corpus" "$run_dir/$t/artifacts"
  cp "$here/tests/fuzz/corpus/$t/"* "$run_dir/$t/corpus/"
  (
    cd "$run_dir/$t"
    "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$run_dir/$t/artifacts/" corpus >"$run_dir/$t/log" 2>&1
    echo $? >"$run_dir/$t/rc"
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

failed=0
printf '%-16s %12s %9s %9s\n' target executions coverage findings
for t in "${targets[@]}"; do
  log="$run_dir/$t/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | sed 's/cov: //')
  findings=$(find "$run_dir/$t/artifacts" -type f | wc -l)
  rc=$(cat "$run_dir/$t/rc" 2>/dev/null || echo 1)
  if [ "$rc" != 0 ] && [ "$findings" = 0 ]; then findings="rc=$rc"; fi
  printf '%-16s %12s %9s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "$findings"
  if [ "$findings" != 0 ] || [ -z "$execs" ]; then
    failed=1
    echo "--- $t: $log" >&2
    tail -n 40 "$log" >&2
  fi
done
rm -rf "$run_dir/tmp"
exit "$failed"
