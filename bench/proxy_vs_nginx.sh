#!/usr/bin/env bash
# Measures httpcache (release build) side by side with nginx proxy_cache, both in front of the
# same nginx origin, for hits and misses of 1 KiB, 64 KiB and 10 MiB objects, and prints req/s,
# p50 and p99 of each with the ratio ours/nginx. Not part of make test; no gate.
#
#   bench/proxy_vs_nginx.sh > bench/proxy_vs_nginx_baseline.txt
#
# The report goes to stdout, progress to stderr. Everything runs in a temporary folder removed
# on exit; every process is started and stopped by its pid. Settings (environment):
#   BENCH_RUNS (3)            wrk runs per case; the table shows the median of each figure
#   BENCH_BUDGET (4)          cores of each proxy: nginx worker_processes, httpcache I/O threads
#                             and wrk -t
#   BENCH_PROXY_CPUS, BENCH_ORIGIN_CPUS, BENCH_WRK_CPUS
#                             taskset lists; by default three disjoint blocks of BENCH_BUDGET
#                             cores (0-3, 4-7, 8-11); both proxies share the same block
#   BENCH_DURATION (10s), BENCH_CONNECTIONS (64)
#   BENCH_BIG_MISS_DURATION (5s), BENCH_BIG_MISS_CONNECTIONS (8)
#                             the capped 10 MiB miss run (each request stores 10 MiB on disk)
#   BENCH_WRK_TIMEOUT (10s)   wrk's per-request timeout
#   BENCH_MIN_FREE_GB (15)    a miss run is skipped when the temp folder's disk has less free
#   BENCH_READ_BUFFER         when set, replaces the sample's ReadBufferSize (Server.xml) in the copy
#   BENCH_SIZES ("1k 64k 10m"), BENCH_PATHS ("hit miss")
#                             a subset of the cases
#   TMPDIR                    where the temporary folder goes: the misses write every reply into
#                             the caches there, so its disk shapes the miss figures
#   HTTPCACHE_BIN             the binary to measure (default: build/release/httpcache, built here)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${BENCH_RUNS:-3}"
budget="${BENCH_BUDGET:-4}"
proxy_cpus="${BENCH_PROXY_CPUS:-0-$((budget - 1))}"
origin_cpus="${BENCH_ORIGIN_CPUS:-${budget}-$((2 * budget - 1))}"
wrk_cpus="${BENCH_WRK_CPUS:-$((2 * budget))-$((3 * budget - 1))}"
duration="${BENCH_DURATION:-10s}"
connections="${BENCH_CONNECTIONS:-64}"
big_miss_duration="${BENCH_BIG_MISS_DURATION:-5s}"
big_miss_connections="${BENCH_BIG_MISS_CONNECTIONS:-8}"
wrk_timeout="${BENCH_WRK_TIMEOUT:-10s}"
min_free_gb="${BENCH_MIN_FREE_GB:-15}"
if [ -z "${BENCH_PROXY_CPUS:-}${BENCH_ORIGIN_CPUS:-}${BENCH_WRK_CPUS:-}" ] && [ "$(nproc)" -lt $((3 * budget)) ]; then
  echo "$(nproc) cores: too few for three blocks of $budget; set BENCH_BUDGET or the BENCH_*_CPUS lists" >&2
  exit 1
fi
read -r -a sizes <<<"${BENCH_SIZES:-1k 64k 10m}"
read -r -a paths <<<"${BENCH_PATHS:-hit miss}"
declare -A size_bytes=([1k]=1024 [64k]=65536 [10m]=10485760)

# kill -0 also succeeds on a child that has exited but is not reaped yet.
alive() {
  local st
  st="$(ps -o stat= -p "$1" 2>/dev/null || true)"
  [ -n "$st" ] && [ "${st:0:1}" != Z ]
}

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

"$root/tools/bootstrap"
for tool in wrk nginx curl taskset python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/bootstrap installs it)" >&2; exit 1; }
done
if [ -z "${HTTPCACHE_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j "${JOBS:-5}" --target httpcache >/dev/null
  HTTPCACHE_BIN="$root/build/release/httpcache"
fi

tmp="$(mktemp -d -t proxy_vs_nginx.XXXXXX)"
# The processes running now; each is cleared once stopped, so no pid is ever signalled twice.
origin_pid=""
ngx_pid=""
hc_pid=""

# Stops one process we started: SIGTERM, then SIGKILL after 20 s; nginx workers (children of a
# master) that outlive their master are killed by their own pids.
stop_pid() {
  local pid="$1" children i
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  children="$(ps -o pid= --ppid "$pid" 2>/dev/null || true)"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then
    log "pid $pid did not stop within 20 s of SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for c in $children; do
    [ "$(ps -o comm= -p "$c" 2>/dev/null)" = nginx ] && kill -KILL "$c" 2>/dev/null || true
  done
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "$hc_pid" "$ngx_pid" "$origin_pid"; do [ -n "$pid" ] && stop_pid "$pid"; done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  local port="$1" pid="$2" i
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

anomalies="$tmp/anomalies.txt"
: >"$anomalies"
anomaly() { log "ANOMALY: $*"; echo "- $*" >>"$anomalies"; }

# ---- the origin: static files, every /miss/<size>/... path mapped to <size>.bin ------------------
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
origin_port="$(free_port)"
mkdir -p "$tmp/origin/www"
head -c 1024 /dev/urandom >"$tmp/origin/www/1k.bin"
head -c 65536 /dev/urandom >"$tmp/origin/www/64k.bin"
head -c 10485760 /dev/urandom >"$tmp/origin/www/10m.bin"
declare -A sha
for s in "${sizes[@]}"; do sha[$s]="$(sha256sum "$tmp/origin/www/$s.bin" | cut -d' ' -f1)"; done

temp_paths() {
  local d="$1"
  echo "client_body_temp_path $d/tmp-body; proxy_temp_path $d/tmp-proxy; fastcgi_temp_path $d/tmp-fcgi;"
  echo "uwsgi_temp_path $d/tmp-uwsgi; scgi_temp_path $d/tmp-scgi;"
}

# The part both nginx configurations share, up to the inside of their http block.
nginx_head() {
  local d="$tmp/$1"
  cat <<EOF
$user_line
daemon off;
worker_processes $budget;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush off;
    keepalive_requests 1000000;
    $(temp_paths "$d")
EOF
}

cat >"$tmp/origin/nginx.conf" <<EOF
$(nginx_head origin)
    server {
        listen 127.0.0.1:$origin_port backlog=4096;
        root $tmp/origin/www;
        location /miss/ {
            rewrite ^/miss/([^/]+)/ /\$1.bin break;
        }
    }
}
EOF
taskset -c "$origin_cpus" nginx -p "$tmp/origin" -c "$tmp/origin/nginx.conf" &
origin_pid=$!
wait_port "$origin_port" "$origin_pid" || { cat "$tmp/origin/error.log" >&2; exit 1; }

# ---- nginx proxy_cache ---------------------------------------------------------------------------
ngx_port="$(free_port)"
mkdir -p "$tmp/ngx"
cat >"$tmp/ngx/nginx.conf" <<EOF
$(nginx_head ngx)
    proxy_cache_path $tmp/ngx/cache levels=1:2 keys_zone=bench:64m inactive=1d use_temp_path=off;
    upstream origin {
        server 127.0.0.1:$origin_port;
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$ngx_port backlog=4096;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache bench;
            proxy_cache_valid 200 1d;
            add_header X-Cache-Status \$upstream_cache_status always;
        }
    }
}
EOF
start_nginx() {
  rm -rf "$tmp/ngx/cache"
  taskset -c "$proxy_cpus" nginx -p "$tmp/ngx" -c "$tmp/ngx/nginx.conf" &
  ngx_pid=$!
  wait_port "$ngx_port" "$ngx_pid" || { cat "$tmp/ngx/error.log" >&2; exit 1; }
}
stop_nginx() {
  stop_pid "$ngx_pid"
  wait "$ngx_pid" 2>/dev/null || true
  ngx_pid=""
  rm -rf "$tmp/ngx/cache"
  sync -f "$tmp"
}

# ---- httpcache: a copy of the binary and of conf/, upstream = the origin --------------------------
hc_port="$(free_port)"
hc_port2="$(free_port)"
hc="$tmp/hc"
mkdir -p "$hc"
cp "$HTTPCACHE_BIN" "$hc/httpcache"
cp "$(dirname "$HTTPCACHE_BIN")/arSrvMsg.cat" "$hc/"
# The TLS support makes missing Diffie-Hellman files in the background at start, which would
# take one of the proxy's cores for minutes.
cp "$(dirname "$HTTPCACHE_BIN")"/dh*.pem "$hc/"
cp -r "$root/conf" "$hc/conf"
python3 - "$hc" "$origin_port" "$budget" "${BENCH_READ_BUFFER:-}" <<'EOF'
import re, sys, pathlib
hc, origin, budget, read_buffer = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
conf = hc / "conf" / "HttpCache.xml"
text = conf.read_text()
text, n1 = re.subn(r'(<ServerPort type="normal">)[^<]*(</ServerPort>)', rf"\g<1>127.0.0.1:{origin}\g<2>", text)
text, n2 = re.subn(r"(<CacheDir>)[^<]*(</CacheDir>)", rf"\g<1>{hc / 'cache'}\g<2>", text)
assert n1 == 1 and n2 == 1, "conf/HttpCache.xml has no normal ServerPort or no CacheDir"
conf.write_text(text)
# The thread budget of nginx's worker_processes for each pool that carries requests: the
# client side's I/O and completion-routine threads, the upstream side's I/O threads and the
# APC pool (the root's worker threads).
threads = f"<MinIOThreads>{budget}</MinIOThreads><MaxIOThreads>{budget}</MaxIOThreads>"
block = (f"<Protocol><HTTPCache>{threads}<NumCRThreads>{budget}</NumCRThreads></HTTPCache></Protocol>"
         f"<Connector><HTTPCache>{threads}</HTTPCache></Connector>")
conf = hc / "conf" / "Server.xml"
text, n = re.subn(r"(<ResourceLimits>)", rf"\g<1>{block}", conf.read_text(), count=1)
assert n == 1, "conf/Server.xml has no ResourceLimits"
for name in ("MinWorkerThreads", "MaxWorkerThreads"):
    text, n = re.subn(rf"(<{name}>)[^<]*(</{name}>)", rf"\g<1>{budget}\g<2>", text, count=1)
    assert n == 1, f"conf/Server.xml has no {name}"
if read_buffer:
    text, n = re.subn(r"(<ReadBufferSize>)[^<]*(</ReadBufferSize>)", rf"\g<1>{read_buffer}\g<2>", text)
    assert n == 1, "conf/Server.xml has no ReadBufferSize"
conf.write_text(text)
EOF
start_httpcache() {
  rm -rf "$hc/cache" "$hc/ipc"
  (cd "$hc" && PYL_IPC_DIR="$hc/ipc" exec taskset -c "$proxy_cpus" ./httpcache -conf "$hc/conf/Server.xml" \
     -httpnport "127.0.0.1:$hc_port" -httpsport "127.0.0.1:$hc_port2") >>"$hc/output.log" 2>&1 &
  hc_pid=$!
  wait_port "$hc_port" "$hc_pid" || { tail -20 "$hc/output.log" >&2; exit 1; }
}
stop_httpcache() {
  local rc=0
  if ! alive "$hc_pid"; then
    wait "$hc_pid" || rc=$?
    anomaly "httpcache (pid $hc_pid) had exited by itself, code $rc, during $1"
  else
    stop_pid "$hc_pid"
    wait "$hc_pid" || rc=$?
    [ "$rc" -eq 0 ] || anomaly "httpcache exit code $rc on SIGTERM after $1"
  fi
  hc_pid=""
  rm -rf "$hc/cache" "$hc/ipc"
  # Write-back of this run must not land on the next one.
  sync -f "$tmp"
}

port_of() { [ "$1" = ours ] && echo "$hc_port" || echo "$ngx_port"; }
start_proxy() { if [ "$1" = ours ]; then start_httpcache; else start_nginx; fi; }
stop_proxy() { if [ "$1" = ours ]; then stop_httpcache "$2"; else stop_nginx; fi; }

# One GET through a proxy: echoes "status hit sha256"; hit is 1 when the proxy says it served
# the reply from its cache (ours: no X-HttpCache-Host line; nginx: X-Cache-Status HIT).
fetch() {
  local proxy="$1" path="$2" headers="$tmp/fetch.h" body="$tmp/fetch.b" status hit=0
  rm -f "$headers" "$body"
  if ! curl -s -m 60 -D "$headers" -o "$body" "http://127.0.0.1:$(port_of "$proxy")$path"; then
    echo "curl-failed 0 -"
    return
  fi
  status="$(head -1 "$headers" | cut -d' ' -f2)"
  if [ "$proxy" = ours ]; then
    grep -qi '^X-HttpCache-Host:' "$headers" || hit=1
  else
    grep -qi '^X-Cache-Status: HIT' "$headers" && hit=1
  fi
  echo "$status $hit $(sha256sum "$body" | cut -d' ' -f1)"
}

# Fills the cache with one object and checks that the next request is a byte-exact hit.
warm() {
  local proxy="$1" size="$2" st hit sum try
  read -r st hit sum < <(fetch "$proxy" "/$size.bin")
  [ "$st" = 200 ] && [ "$sum" = "${sha[$size]}" ] || anomaly "$proxy: warming /$size.bin gave status $st, sha ok: $([ "$sum" = "${sha[$size]}" ] && echo yes || echo no)"
  for try in 1 2 3 4 5; do
    read -r st hit sum < <(fetch "$proxy" "/$size.bin")
    if [ "$st" = 200 ] && [ "$hit" = 1 ] && [ "$sum" = "${sha[$size]}" ]; then
      [ "$try" = 1 ] || anomaly "$proxy: /$size.bin became a hit only at request $((try + 1))"
      return 0
    fi
    sleep 0.2
  done
  anomaly "$proxy: /$size.bin is not a byte-exact hit after warming (status $st, hit $hit)"
  return 1
}

# After a run: the proxy still answers, byte-exact.
check_after() {
  local proxy="$1" size="$2" path="$3" tag="$4" st hit sum url
  [ "$path" = hit ] && url="/$size.bin" || url="/miss/$size/check-$tag"
  read -r st hit sum < <(fetch "$proxy" "$url")
  if [ "$st" != 200 ] || [ "$sum" != "${sha[$size]}" ]; then
    anomaly "$proxy: after the $size $path run ($tag), GET $url gave status $st, sha ok: $([ "$sum" = "${sha[$size]}" ] && echo yes || echo no)"
  elif [ "$path" = hit ] && [ "$hit" != 1 ]; then
    anomaly "$proxy: after the $size hit run ($tag), GET $url was not a hit"
  fi
}

# CPU time (clock ticks) used so far by a proxy: httpcache's threads, or nginx's master and
# workers.
clk_tck="$(getconf CLK_TCK)"
cpu_ticks() {
  local pids p f t=0
  if [ "$1" = ours ]; then pids="$hc_pid"; else pids="$ngx_pid $(ps -o pid= --ppid "$ngx_pid" 2>/dev/null || true)"; fi
  for p in $pids; do
    # Fields 14 and 15 (utime, stime) after the command name in parentheses.
    read -r -a f < <(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null || true)
    t=$((t + ${f[11]:-0} + ${f[12]:-0}))
  done
  echo "$t"
}

# Per-request costs from perf stat (tools/bootstrap installs perf): CPU time, context switches
# and system calls of the proxy's threads during the wrk run. Without perf, or without the
# rights for the syscall tracepoint, those figures are "nan".
perf_events=""
if command -v perf >/dev/null 2>&1; then
  for ev in task-clock,context-switches,raw_syscalls:sys_enter task-clock,context-switches; do
    if perf stat -x, -e "$ev" -- true >/dev/null 2>&1; then perf_events="$ev"; break; fi
  done
fi
[ -n "$perf_events" ] || log "perf stat is not usable here: no per-request CPU, switch or syscall figures"
proxy_pids() {
  if [ "$1" = ours ]; then echo "$hc_pid"; else echo "$ngx_pid $(ps -o pid= --ppid "$ngx_pid" 2>/dev/null || true)"; fi
}
# perf stat's CSV -> "cpu-ms context-switches syscalls" (nan for an event that is missing).
perf_figures() {
  python3 - "$1" <<'EOF'
import sys
vals = {}
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0] and f[0][0].isdigit():
        vals[f[2]] = float(f[0])
print(*(vals.get(k, float("nan")) for k in ("task-clock", "context-switches", "raw_syscalls:sys_enter")))
EOF
}

results="$tmp/results.tsv"
: >"$results"

# wrk output -> one line of results.tsv (proxy size path run req/s p50ms p99ms requests
# socket-errors non-2xx bytes-per-request connections duration cpu-cores cpu-us/request
# context-switches/request syscalls/request).
parse_wrk() {
  python3 - "$@" <<'EOF' >>"$results"
import re, sys
out, proxy, size, path, run, conns, dur, cpu, perf_ms, perf_cs, perf_sys = sys.argv[1:12]
text = open(out).read()
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}[unit]
def lat(p):
    if count == 0:
        return float("nan")
    m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
    return ms(*m.groups()) if m else float("nan")
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
req = re.search(r"(\d+) requests in ([\d.]+)(\w+), ([\d.]+)(\w+) read", text)
sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
scale = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}
count = int(req.group(1)) if req else 0
got = float(req.group(4)) * scale.get(req.group(5), 1) if req else 0.0
errors = "c%s/r%s/w%s/t%s" % sock.groups() if sock else "0"
def per(v, scale=1.0):
    return round(float(v) * scale / count, 2) if count else float("nan")
print("\t".join(str(x) for x in [proxy, size, path, run, rps.group(1) if rps else "nan", round(lat(50), 3),
                                  round(lat(99), 3), count,
                                  errors, non2xx.group(1) if non2xx else "0",
                                  int(got / count) if count else 0, conns, dur, cpu,
                                  per(perf_ms, 1000.0), per(perf_cs), per(perf_sys)]))
EOF
}

run_case() {
  local proxy="$1" size="$2" path="$3" run="$4" port url conns="$connections" dur="$duration" out tag free
  port="$(port_of "$proxy")"
  tag="r${run}${proxy}"
  if [ "$path" = miss ]; then
    free="$(df --output=avail -B1G "$tmp" | tail -1 | tr -d ' ')"
    if [ "$free" -lt "$min_free_gb" ]; then
      anomaly "skipped $proxy $size miss run $run: only ${free} GB free on the temp folder's disk"
      return
    fi
    if [ "$size" = 10m ]; then conns="$big_miss_connections"; dur="$big_miss_duration"; fi
  fi
  local s0 s1 s2
  s0="$(date +%s.%N)"
  start_proxy "$proxy"
  s1="$(date +%s.%N)"
  if [ "$path" = hit ]; then warm "$proxy" "$size" || true; fi
  s2="$(date +%s.%N)"
  out="$tmp/wrk-$proxy-$size-$path-$run.txt"
  # wrk needs at least one connection per thread.
  local args=(--latency -t"$((conns < budget ? conns : budget))" -c"$conns" -d"$dur" --timeout "$wrk_timeout")
  if [ "$path" = hit ]; then
    url="http://127.0.0.1:$port/$size.bin"
  else
    url="http://127.0.0.1:$port/miss/$size/"
    args+=(-s "$root/bench/unique_paths.lua")
  fi
  local ticks0 ticks1 t0 t1 cpu perf_pid="" perf_out="$tmp/perf-$proxy-$size-$path-$run.csv"
  rm -f "$perf_out"
  if [ -n "$perf_events" ]; then
    perf stat -x, -e "$perf_events" -o "$perf_out" -p "$(proxy_pids "$proxy" | xargs | tr ' ' ,)" &
    perf_pid=$!
  fi
  ticks0="$(cpu_ticks "$proxy")"
  t0="$(date +%s.%N)"
  if [ "$path" = hit ]; then
    taskset -c "$wrk_cpus" wrk "${args[@]}" "$url" >"$out" 2>&1 || anomaly "wrk failed: $proxy $size $path run $run"
  else
    taskset -c "$wrk_cpus" wrk "${args[@]}" "$url" -- "$tag" >"$out" 2>&1 ||
      anomaly "wrk failed: $proxy $size $path run $run"
  fi
  t1="$(date +%s.%N)"
  ticks1="$(cpu_ticks "$proxy")"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  local perf_ms=nan perf_cs=nan perf_sys=nan
  [ -s "$perf_out" ] && read -r perf_ms perf_cs perf_sys < <(perf_figures "$perf_out")
  cpu="$(python3 -c "print(round(($ticks1 - $ticks0) / $clk_tck / ($t1 - $t0), 2))")"
  parse_wrk "$out" "$proxy" "$size" "$path" "$run" "$conns" "$dur" "$cpu" "$perf_ms" "$perf_cs" "$perf_sys"
  log "$(tail -1 "$results" | cut -f1-11,14)"
  local line
  IFS=$'\t' read -r -a line < <(tail -1 "$results")
  [ "${line[8]}" = 0 ] || [ "${line[8]}" = c0/r0/w0/t0 ] || anomaly "$proxy $size $path run $run: wrk socket errors ${line[8]} (connect/read/write/timeout)"
  [ "${line[9]}" = 0 ] || anomaly "$proxy $size $path run $run: ${line[9]} replies not 2xx/3xx"
  # wrk counts the bytes of replies still in flight at the end too, so this is a lower bound only,
  # and it prints the total with two decimals (of GB for the large runs): 1 % of slack.
  if [ "${line[7]}" = 0 ]; then
    anomaly "$proxy $size $path run $run: not one request completed ($(grep -o '[0-9.]*[KMG]*B read' "$out") in all, $cpu cores busy)"
  elif [ "$((line[10] * 100))" -lt "$((size_bytes[$size] * 99))" ]; then
    anomaly "$proxy $size $path run $run: ${line[10]} bytes read per request, less than the object"
  fi
  if ! alive "$([ "$proxy" = ours ] && echo "$hc_pid" || echo "$ngx_pid")"; then
    anomaly "$proxy is gone after the $size $path run $run"
  else
    check_after "$proxy" "$size" "$path" "$tag"
    if [ "$proxy" = ours ] && [ "$run" = 1 ]; then
      echo "$size $path: $(ls "/proc/$hc_pid/task" | wc -l) threads, $(ls "/proc/$hc_pid/fd" | wc -l) descriptors" \
        >>"$tmp/hc-threads.txt"
    fi
  fi
  local s3 s4
  s3="$(date +%s.%N)"
  stop_proxy "$proxy" "the $size $path run $run"
  s4="$(date +%s.%N)"
  log "  $proxy: start $(python3 -c "print(f'{$s1 - $s0:.1f} s, warm {$s2 - $s1:.1f} s, stop and empty {$s4 - $s3:.1f} s')")"
}

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
log "temp folder $tmp; proxies on cpus $proxy_cpus, origin on $origin_cpus, wrk on $wrk_cpus; $runs runs"
for ((run = 1; run <= runs; run++)); do
  # Alternate which proxy goes first so that drifting machine load hits both alike.
  if ((run % 2)); then order=(ours nginx); else order=(nginx ours); fi
  for size in "${sizes[@]}"; do
    for path in "${paths[@]}"; do
      for proxy in "${order[@]}"; do run_case "$proxy" "$size" "$path" "$run"; done
    done
  done
done
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- report ---------------------------------------------------------------------------------------
echo "# httpcache vs nginx proxy_cache (same nginx origin), wrk --latency on loopback"
echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "commit: $(git -C "$root" rev-parse --short HEAD)"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel: $(uname -r); nginx: $(nginx -v 2>&1 | sed 's/.*: //'); wrk: $(wrk -v 2>&1 | head -1 | cut -d' ' -f2)"
echo "load average (1/5/15 min) at start: $load_start, at end: $load_end"
echo "cores: both proxies taskset -c $proxy_cpus ($budget workers / $budget threads in each of the client I/O,"
echo "       client completion-routine, upstream I/O and APC pools);"
echo "       origin nginx taskset -c $origin_cpus ($budget workers); wrk taskset -c $wrk_cpus (-t$budget)"
echo "both proxies: tcp_nopush off, no access log, keep-alive to clients; nginx: sendfile on,"
echo "       upstream keepalive 64, proxy_http_version 1.1; httpcache: conf/ sample, release build, no -console,"
echo "       ReadBufferSize $(sed -n 's:.*<ReadBufferSize>\(.*\)</ReadBufferSize>.*:\1:p' "$hc/conf/Server.xml")"
echo "runs: wrk --latency -t$budget -c$connections -d$duration --timeout $wrk_timeout, $runs runs per case, median of"
echo "       each figure; misses: bench/unique_paths.lua (a new path per request, the origin maps it to the"
echo "       same file), every run starts its proxy with an empty cache folder (warmed and checked for hits)"
echo "capped: the 10 MiB miss runs use -c$big_miss_connections -d$big_miss_duration (each request stores 10 MiB on disk)"
echo
python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
labels = {"1k": "1 KiB", "64k": "64 KiB", "10m": "10 MiB"}
def med(proxy, size, path, col):
    vals = [float(r[col]) for r in rows if r[0] == proxy and r[1] == size and r[2] == path and r[col] != "nan"]
    return statistics.median(vals) if vals else float("nan")
def f(v, digits=0):
    return "-" if v != v else f"{v:.{digits}f}"
def ratio(a, b):
    return "-" if a != a or b != b or b == 0 else f"{a / b:.2f}"
head = (f"{'size':<7} {'path':<5} | {'ours req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'cpu':>4} | "
        f"{'nginx req/s':>11} {'p50 ms':>8} {'p99 ms':>8} {'cpu':>4} | {'ours/nginx: req/s':>17} {'p50':>5} {'p99':>5}")
print(head)
print("-" * len(head))
for size in ["1k", "64k", "10m"]:
    for path in ["hit", "miss"]:
        if not any(r[1] == size and r[2] == path for r in rows):
            continue
        o = [med("ours", size, path, c) for c in (4, 5, 6, 13)]
        n = [med("nginx", size, path, c) for c in (4, 5, 6, 13)]
        print(f"{labels[size]:<7} {path:<5} | {f(o[0]):>10} {f(o[1], 2):>8} {f(o[2], 2):>8} {f(o[3], 1):>4} | "
              f"{f(n[0]):>11} {f(n[1], 2):>8} {f(n[2], 2):>8} {f(n[3], 1):>4} | {ratio(o[0], n[0]):>17} "
              f"{ratio(o[1], n[1]):>5} {ratio(o[2], n[2]):>5}")
print()
print("req/s ratio above 1: ours serves more; p50/p99 ratio above 1: ours is slower. cpu: cores the proxy")
print("used on average during the run (of the budget's cores).")
print()
head = (f"{'size':<7} {'path':<5} | {'ours cpu us':>11} {'switches':>8} {'syscalls':>8} | "
        f"{'nginx cpu us':>12} {'switches':>8} {'syscalls':>8} | {'ours/nginx: cpu':>15}")
print("per request (perf stat on the proxy's threads during the run):")
print(head)
print("-" * len(head))
for size in ["1k", "64k", "10m"]:
    for path in ["hit", "miss"]:
        if not any(r[1] == size and r[2] == path for r in rows):
            continue
        o = [med("ours", size, path, c) for c in (14, 15, 16)]
        n = [med("nginx", size, path, c) for c in (14, 15, 16)]
        print(f"{labels[size]:<7} {path:<5} | {f(o[0], 1):>11} {f(o[1], 2):>8} {f(o[2], 1):>8} | "
              f"{f(n[0], 1):>12} {f(n[1], 2):>8} {f(n[2], 1):>8} | {ratio(o[0], n[0]):>15}")
print()
print("every run (proxy size path run req/s p50ms p99ms requests socket-errors(connect/read/write/timeout)"
      " non-2xx bytes/request connections duration cpu cpu-us/request switches/request syscalls/request):")
for r in rows:
    r = list(r)
    r[4] = f(float(r[4])); r[5] = f(float(r[5]), 2); r[6] = f(float(r[6]), 2)
    print("  " + " ".join(r))
EOF
echo
echo "httpcache threads and descriptors, sampled after each first run:"
sed 's/^/  /' "$tmp/hc-threads.txt" 2>/dev/null || true
echo
if [ -s "$anomalies" ]; then
  echo "anomalies:"
  cat "$anomalies"
else
  echo "anomalies: none (every warmed object was a byte-exact hit; every proxy answered byte-exact after each run)"
fi
if [ -s "$hc/output.log" ]; then
  echo
  echo "httpcache output (stdout and stderr of every start, $(wc -l <"$hc/output.log") lines), most frequent lines:"
  sort "$hc/output.log" | uniq -c | sort -rn | head -12 | sed 's/^/  /'
fi
