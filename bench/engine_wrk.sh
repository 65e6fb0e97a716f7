#!/usr/bin/env bash
# Runs wrk -t4 -c64 -d10s on loopback against the socket engine's minimal HTTP owner in a
# release build, and records the result as bench/engine_wrk_baseline.txt with the machine
# and the commit. Not part of make test; no gate.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAR_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-5}" --target engine_http_bench >/dev/null
out="$root/bench/engine_wrk_baseline.txt"
{
  echo "# socket engine, minimal HTTP owner (keep-alive, 200 with 1 KiB), wrk -t4 -c64 -d10s on loopback"
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$root" rev-parse --short HEAD)"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "kernel: $(uname -r)"
  echo
  AR_WRK=1 "$build/engine_http_bench" --benchmark_filter='BM_EngineWrk|BM_EngineKeepAliveRequest'
} | tee "$out"
