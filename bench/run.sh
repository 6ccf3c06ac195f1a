#!/bin/sh
# Builds the benchmarks in build/bench (Release) and runs them; the results go to standard
# output and to build/bench/results/. Arguments are passed on to measure_sampling
# (for example: --children 100 --only cost). Run as root for the accuracy phase's priority.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKELVANE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target core_bench outputs_bench measure_sampling kelvane kelvane-burn >/dev/null
mkdir -p build/bench/results
build/bench/bench/core_bench --benchmark_min_time=0.5 | tee build/bench/results/core_bench.txt
build/bench/bench/outputs_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 | tee build/bench/results/outputs_bench.txt
build/bench/bench/measure_sampling "$@" | tee build/bench/results/measure_sampling.txt
bench/held_burner.sh build/bench | tee build/bench/results/held_burner.txt
