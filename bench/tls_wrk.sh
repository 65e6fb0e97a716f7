#!/usr/bin/env bash
# wrk over https on the TLS listener beside plain http on the plain one, both for a 1 KiB hit
# (release build, a copy of conf/ with a throwaway certificate, an nginx origin). Prints both
# wrk summaries. Not part of make test; no gate.
#   BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_THREADS (4), HTTPCACHE_BIN
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${BENCH_DURATION:-10s}"
connections="${BENCH_CONNECTIONS:-64}"
threads="${BENCH_THREADS:-4}"
if [ -z "${HTTPCACHE_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j "${JOBS:-5}" --target httpcache >/dev/null
  HTTPCACHE_BIN="$root/build/release/httpcache"
fi
tmp="$(mktemp -d -t tls_wrk.XXXXXX)"
origin_pid=""
hc_pid=""
cleanup() {
  for pid in "$hc_pid" "$origin_pid"; do
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  local i
  for ((i = 0; i < 300; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
origin_port="$(free_port)"
mkdir -p "$tmp/origin/www"
head -c 1024 /dev/urandom >"$tmp/origin/www/1k.bin"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
printf '%s\n' "$user_line" "daemon off;" "worker_processes 2;" "pid $tmp/origin/nginx.pid;" \
  "error_log $tmp/origin/error.log warn;" "events { worker_connections 1024; }" \
  "http { access_log off; client_body_temp_path $tmp/origin/b; proxy_temp_path $tmp/origin/p;" \
  "  fastcgi_temp_path $tmp/origin/f; uwsgi_temp_path $tmp/origin/u; scgi_temp_path $tmp/origin/s;" \
  "  server { listen 127.0.0.1:$origin_port; root $tmp/origin/www; } }" >"$tmp/origin/nginx.conf"
nginx -p "$tmp/origin" -c "$tmp/origin/nginx.conf" &
origin_pid=$!
wait_port "$origin_port"
hc="$tmp/hc"
mkdir -p "$hc"
cp "$HTTPCACHE_BIN" "$hc/httpcache"
cp "$(dirname "$HTTPCACHE_BIN")/arSrvMsg.cat" "$hc/"
cp -r "$root/conf" "$hc/conf"
"$root/tools/devcert" "$hc/tls" >/dev/null
sed -i "s|<ServerPort type=\"normal\">[^<]*</ServerPort>|<ServerPort type=\"normal\">127.0.0.1:$origin_port</ServerPort>|;
        s|<CacheDir>[^<]*</CacheDir>|<CacheDir>$hc/cache</CacheDir>|" "$hc/conf/HttpCache.xml"
plain_port="$(free_port)"
tls_port="$(free_port)"
(cd "$hc" && PYL_IPC_DIR="$hc/ipc" exec ./httpcache -conf "$hc/conf/Server.xml" -httpnport "127.0.0.1:$plain_port" \
   -httpsport "127.0.0.1:-$tls_port") >"$hc/output.log" 2>&1 &
hc_pid=$!
wait_port "$plain_port"
wait_port "$tls_port"
curl -s -o /dev/null "http://127.0.0.1:$plain_port/1k.bin"
curl -s -o /dev/null "http://127.0.0.1:$plain_port/1k.bin"
echo "# 1 KiB hits, wrk -t$threads -c$connections -d$duration on loopback, commit $(git -C "$root" rev-parse --short HEAD)"
echo "## plain http"
wrk --latency -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$plain_port/1k.bin"
echo "## https (TLS listener)"
wrk --latency -t"$threads" -c"$connections" -d"$duration" "https://127.0.0.1:$tls_port/1k.bin"
