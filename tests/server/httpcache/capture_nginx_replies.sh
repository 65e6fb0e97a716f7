#!/bin/sh
# Captures the upstream replies that NginxReplies.h holds: a Content-Length reply and a chunked
# one, as nginx sends them (curl --raw -si keeps the framing). Run it, then paste the two
# outputs into NginxReplies.h (Date and Last-Modified lines as captured).
set -eu
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$dir/www" "$dir/logs"
printf '0123456789' > "$dir/www/ten.txt"
seq 1 400 > "$dir/www/lines.txt"
cat > "$dir/nginx.conf" <<CONF
daemon on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events {}
http {
    access_log off;
    server_tokens off;
    types { text/plain txt; }
    client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir;
    uwsgi_temp_path $dir; scgi_temp_path $dir;
    server {
        listen 127.0.0.1:$port;
        root $dir/www;
        gzip on; gzip_types text/plain; gzip_min_length 0;
    }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
sleep 0.3
curl --raw -si "http://127.0.0.1:$port/ten.txt" > ten.reply
curl --raw -si -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/lines.txt" > chunked.reply
