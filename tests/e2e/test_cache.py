"""The cache as a proxy: an nginx origin it forwards to, curl and raw sockets as clients.

Each test has its own folder (the fixture's), its own PYL_IPC_DIR, free loopback ports for
both listeners and an absolute cache folder; nginx is started and stopped by the test."""
import hashlib
import http.client
import io
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import REPO, free_port

# The start of every test origin's configuration, up to the inside of its http block.
NGINX_HEAD = """
{user}
daemon off;
master_process off;
worker_processes 1;
error_log {root}/nginx-error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    client_body_temp_path {root}/tmp-body;
    proxy_temp_path {root}/tmp-proxy;
    fastcgi_temp_path {root}/tmp-fcgi;
    uwsgi_temp_path {root}/tmp-uwsgi;
    scgi_temp_path {root}/tmp-scgi;
"""

NGINX_CONF = NGINX_HEAD + """    gzip on;
    gzip_types text/plain;
    gzip_min_length 1;
    log_format withport '$server_port $request_method $request_uri';
    access_log {root}/access.log withport;
    server {{
        listen 127.0.0.1:{port};
        listen 127.0.0.1:{port2};
        root {root}/www;
        location /media/ {{
            add_header X-Kestra-Cache /store/v.flv;
            add_header X-Kestra-Private-Map "/media/,/store/";
        }}
        location /open/ {{
            add_header X-Kestra-Cache /pub/w.flv;
            add_header X-Kestra-Public-Map "/open/,/pub/";
        }}
    }}
}}
"""


class Origin:
    def __init__(self, folder):
        self.port2 = free_port()
        self.start(folder / "origin", NGINX_CONF, port2=self.port2)

    def start(self, root, template, **fields):
        """Starts nginx in `root` on a free port, from `template` with these fields."""
        self.root = root
        (self.root / "www").mkdir(parents=True)
        # Two listens on one port fail the configuration before nginx opens its error log.
        self.port = free_port()
        while self.port in fields.values():
            self.port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        conf = self.root / "nginx.conf"
        conf.write_text(template.format(user=user, root=self.root, port=self.port, **fields))
        self.proc = subprocess.Popen(["nginx", "-p", str(self.root), "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        assert wait_port(self.port), (self.root / "nginx-error.log").read_text()

    def put(self, name, data):
        (self.root / "www" / name).write_bytes(data)

    def requests(self):
        log = self.root / "access.log"
        return log.read_text().splitlines() if log.exists() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


@pytest.fixture
def origin(tmp_path):
    o = Origin(tmp_path)
    yield o
    o.stop()


def start_cache(env, origin_port, mode="normal", cache_dir=None, extra=""):
    env.write_server_xml()
    env.write_httpcache_xml(upstream=f"127.0.0.1:{origin_port}", mode=mode, extra=extra)
    if cache_dir is not None:
        text = (env.conf / "HttpCache.xml").read_text().replace(str(env.cache_dir), cache_dir)
        (env.conf / "HttpCache.xml").write_text(text)
    cache = env.start()
    assert wait_port(env.plain_port), cache.stderr_lines
    return cache


def curl(port, path, *options):
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "-", *options, f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, timeout=30)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return out.returncode, (lines[0] if lines else ""), headers, body


def test_miss_then_hit_from_disk(env, origin):
    data = os.urandom(50000)
    origin.put("a.bin", data)
    cache = start_cache(env, origin.port)
    code, status, headers, body = curl(env.plain_port, "/a.bin")
    assert code == 0 and " 200 " in status, (status, cache.stderr_lines)
    assert "x-httpcache-host" in headers and "x-httpcache" in headers
    assert body == data
    code, status, hit, body = curl(env.plain_port, "/a.bin")
    assert " 200 " in status
    assert "x-httpcache-host" not in hit
    assert hit["content-length"] == str(len(data)) and hit["x-length"] == str(len(data))
    assert "date" in hit
    assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
    assert len(origin.requests()) == 1
    assert (env.cache_dir / "a.bin").read_bytes() == data
    cxi = (env.cache_dir / "a.bin.cxi").read_bytes()
    assert cxi.startswith(b"HTTP/") and b"\r\n" in cxi and b"X-HttpCache-Host" not in cxi
    assert cache.stop(timeout=20) == 0


def test_not_modified_from_the_stored_date(env, origin):
    origin.put("b.txt", b"hello\n" * 100)
    start_cache(env, origin.port)
    _, _, first, _ = curl(env.plain_port, "/b.txt")
    curl(env.plain_port, "/b.txt")
    before = len(origin.requests())
    code, status, _, body = curl(env.plain_port, "/b.txt", "-H", f"If-Modified-Since: {first['last-modified']}")
    assert " 304 " in status and body == b"", status
    code, status, _, body = curl(env.plain_port, "/b.txt", "-H", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT")
    assert " 200 " in status and body == b"hello\n" * 100
    assert len(origin.requests()) == before


def test_not_modified_that_closes_arrives_every_time(env, origin):
    origin.put("nc.txt", b"not changed\n" * 50)
    cache = start_cache(env, origin.port)
    _, _, first, _ = curl(env.plain_port, "/nc.txt")
    since = ["-H", f"If-Modified-Since: {first['last-modified']}"]
    for i in range(50):
        for close in (["-0"], ["-H", "Connection: close"]):
            code, status, headers, body = curl(env.plain_port, "/nc.txt", *close, *since)
            assert code == 0 and " 304 " in status, (i, close, code, status, cache.stderr_lines[-5:])
            assert headers["connection"] == "Close" and body == b""
    assert len(origin.requests()) == 1


def read_replies(sock, count):
    stream = sock.makefile("rb")
    replies = []
    for _ in range(count):
        response = http.client.HTTPResponse(FakeSocket(stream))
        response.begin()
        replies.append((response.status, response.read()))
    return replies


class FakeSocket:
    """Hands http.client one shared stream that its replies cannot close."""

    def __init__(self, stream):
        self._stream = KeepOpen(stream)

    def makefile(self, *args, **kwargs):
        return self._stream


class KeepOpen(io.RawIOBase):
    def __init__(self, stream):
        super().__init__()
        self._stream = stream

    def readable(self):
        return True

    def readline(self, limit=-1):
        return self._stream.readline(limit)

    def read(self, n=-1):
        return self._stream.read(n)

    def readinto(self, buffer):
        return self._stream.readinto(buffer)

    def close(self):
        pass


def test_pipelined_misses_then_a_hit_answered_in_order(env, origin):
    bodies = {name: os.urandom(3000 + i * 1000) for i, name in enumerate(["p1", "p2", "warm"])}
    for name, data in bodies.items():
        origin.put(name, data)
    start_cache(env, origin.port)
    curl(env.plain_port, "/warm")
    request = "".join(f"GET /{n} HTTP/1.1\r\nHost: x\r\n\r\n" for n in ["p1", "p2", "warm"]).encode()
    with socket.create_connection(("127.0.0.1", env.plain_port), timeout=20) as sock:
        sock.sendall(request)
        replies = read_replies(sock, 3)
    assert [r[0] for r in replies] == [200, 200, 200]
    assert [r[1] for r in replies] == [bodies["p1"], bodies["p2"], bodies["warm"]]


def test_upstream_refusing_closes_the_client_without_reply(env):
    start_cache(env, free_port())
    code, status, _, body = curl(env.plain_port, "/x")
    assert code == 52, (code, status)


def test_refused_cache_folder_forwards_and_stores_nothing(env, origin):
    origin.put("c.txt", b"payload")
    cache = start_cache(env, origin.port, cache_dir="../outside")
    for _ in range(2):
        code, status, _, body = curl(env.plain_port, "/c.txt")
        assert " 200 " in status and body == b"payload"
    assert len(origin.requests()) == 2
    binary_dir = pathlib.Path(os.environ.get("HTTPCACHE_BIN", REPO / "build" / "debug" / "httpcache")).parent
    assert not (binary_dir / "c.txt.cxi").exists()
    assert cache.stop(timeout=20) == 0
    assert any("caching is off" in line for line in cache.stdout_lines + cache.stderr_lines), cache.stdout_lines


def test_no_listener_option_exits_100(env):
    env.write_server_xml()
    cache = env.start(listeners=False)
    assert cache.finish(timeout=30) == 100
    assert any("No HttpCache listeners defined" in line for line in cache.stderr_lines), cache.stderr_lines


@pytest.mark.parametrize("missing", ["HttpCache.xml", "_defaultRoot_/Adaptor.xml"])
def test_missing_cache_configuration_exits_100(env, missing):
    env.write_server_xml()
    (env.conf / missing).unlink()
    cache = env.start()
    assert cache.finish(timeout=30) == 100, cache.stderr_lines


@pytest.mark.parametrize("source,text", [
    ("-httpnport", "127.0.0.1:abc"),
    ("-httpnport", "127.0.0.1:70000"),
    ("-httpsport", "127.0.0.1:-0"),
    ("-httpsport", "127.0.0.1:8443:5"),
    ("ServerPort type=normal", "127.0.0.1:abc"),
    ("ServerPort type=normal", "host:18081:5"),
    ("ServerPort type=normal", "127.0.0.1:0"),
])
def test_bad_port_text_exits_100_naming_it(env, source, text):
    env.write_server_xml()
    if source.startswith("-"):
        cache = env.start(source, text)
    else:
        env.write_httpcache_xml(upstream=text)
        cache = env.start()
    assert cache.finish(timeout=30) == 100
    assert any(line.startswith(f'HttpCache: start-up failed: {source} "{text}": ') for line in cache.stderr_lines), \
        cache.stderr_lines


def test_busy_ports_exit_100_naming_the_listener(env):
    env.write_server_xml()
    holders = []
    try:
        for port in (env.plain_port, env.tls_port):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", port))
            s.listen()
            holders.append(s)
        cache = env.start()
        assert cache.finish(timeout=120) == 100
    finally:
        for s in holders:
            s.close()
    lines = cache.stdout_lines + cache.stderr_lines
    assert "No listener of HTTPCache is listening." in lines, lines
    assert any(f"127.0.0.1:{env.plain_port}" in line for line in lines), lines


def copy_binary(folder):
    """The binary under test copied into `folder` with what lies beside it: the message catalogue
    and the Diffie-Hellman files (without them the TLS support would make them at start)."""
    binary = pathlib.Path(os.environ.get("HTTPCACHE_BIN", REPO / "build" / "debug" / "httpcache"))
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(binary, folder / "httpcache")
    for beside in [binary.parent / "arSrvMsg.cat", *binary.parent.glob("dh*.pem")]:
        shutil.copy(beside, folder / beside.name)
    return folder / "httpcache"


def copy_sample(tmp_path):
    """The binary and the sample configuration in a folder of their own."""
    root = tmp_path / "sample"
    copy_binary(root)
    shutil.copytree(REPO / "conf", root / "conf")
    return root


def test_sample_configuration_runs_from_a_copy(tmp_path, env):
    root = copy_sample(tmp_path)
    for xml in (REPO / "conf").rglob("*.xml"):
        subprocess.run(["xmllint", "--noout", str(xml)], check=True)
    proc = subprocess.Popen([str(root / "httpcache"), "-console", *env.listener_args(), "-conf",
                             str(root / "conf" / "Server.xml")], cwd=root, env=env.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        assert wait_port(env.plain_port)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        # The sample's Logger.xml puts the diagnostic log beside the executable.
        assert b"Failed to open log file" not in proc.stderr.read()
        assert (root / "logs" / "httpcache.00.log").read_bytes().startswith(b"#Version: 1.0")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def raw_exchange(port, request, timeout=20):
    """Everything the cache sends back on one connection until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def first_read(port, request, timeout=20):
    """The first bytes the cache sends back; b"" for a close or a reset. A timeout raises: the
    connection was left hanging."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        try:
            return sock.recv(65536)
        except ConnectionResetError:
            return b""


def test_pipelined_misses_cut_by_a_failure_arrive_whole(env, origin):
    # The engine reads the 200 requests in several pieces, so a stored reply makes a later
    # one a hit with requests behind it in the same read, which fails it: every reply before
    # it still arrives whole, then the connection closes.
    origin.put("pm.txt", b"0123456789")
    start_cache(env, origin.port)
    out = raw_exchange(env.plain_port, b"GET /pm.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 200)
    replies = 0
    while out:
        head, sep, rest = out.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"HTTP/1.1 200 ") and b"\r\nContent-Length: 10\r\n" in head, out[:200]
        assert rest[:10] == b"0123456789"
        out = rest[10:]
        replies += 1
    assert 1 <= replies <= 200


def test_http10_hit_says_close_and_closes(env, origin):
    origin.put("d.txt", b"x" * 1000)
    start_cache(env, origin.port)
    curl(env.plain_port, "/d.txt")
    reply = raw_exchange(env.plain_port, b"GET /d.txt HTTP/1.0\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert b"Connection: Close" in head, head
    assert body == b"x" * 1000


def test_hit_with_another_request_in_the_same_write_closes_without_reply(env, origin):
    origin.put("k.txt", b"k" * 1000)
    origin.put("l.txt", b"l")
    start_cache(env, origin.port)
    curl(env.plain_port, "/k.txt")
    before = len(origin.requests())
    # A stored reply is not started while request bytes wait behind it: the connection ends
    # with nothing sent, and the second request never goes upstream.
    reply = first_read(env.plain_port,
                       b"GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /l.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    assert reply == b""
    assert len(origin.requests()) == before
    _, status, _, body = curl(env.plain_port, "/k.txt")
    assert " 200 " in status and body == b"k" * 1000


@pytest.mark.parametrize("request_bytes", [
    b"GET /m.txt HTTP/1.1\nHost: x\n\n",
    b"GET /m.txt HTTP/1.1\rHost: x\r\r",
    b"POST /m.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding\x1f: chunked\r\n\r\n0\r\n\r\n",
], ids=["bare LF", "bare CR", "control byte in a name"])
def test_malformed_request_closes_at_once_and_never_goes_upstream(env, origin, request_bytes):
    origin.put("m.txt", b"m")
    start_cache(env, origin.port)
    before = len(origin.requests())
    # The connection ends with nothing sent, while the client still waits to read: a timeout
    # here is the hang of a reader that waits for a CR LF that never comes.
    reply = first_read(env.plain_port, request_bytes)
    assert reply == b""
    assert len(origin.requests()) == before
    _, status, _, body = curl(env.plain_port, "/m.txt")
    assert " 200 " in status and body == b"m"


def test_head_pipelined_before_get(env, origin):
    origin.put("e.txt", b"y" * 2000)
    start_cache(env, origin.port)
    request = b"HEAD /e.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /e.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", env.plain_port), timeout=20) as sock:
        sock.sendall(request)
        stream = sock.makefile("rb")
        head = http.client.HTTPResponse(FakeSocket(stream), method="HEAD")
        head.begin()
        assert head.status == 200 and head.read() == b""
        get = http.client.HTTPResponse(FakeSocket(stream))
        get.begin()
        assert get.status == 200 and get.read() == b"y" * 2000
    assert any(" HEAD /e.txt" in line for line in origin.requests())


def test_as_host_nsecure_reaches_the_secure_port_in_plain(env, origin):
    origin.put("f.txt", b"z")
    ports = (f'<ServerPortList><ServerPort type="normal">127.0.0.1:{origin.port}</ServerPort>'
             f'<ServerPort type="secure">127.0.0.1:{origin.port2}</ServerPort></ServerPortList>')
    env.write_server_xml()
    text = (f'<Root><HttpCache><ServerPortList/>{ports}<Secure>as-host-nsecure</Secure>'
            f'<CacheDir>{env.cache_dir}</CacheDir><CacheMode>disabled</CacheMode></HttpCache></Root>')
    env.write_httpcache_xml(text=text.replace("<ServerPortList/>", ""))
    cache = env.start()
    assert wait_port(env.plain_port) and wait_port(env.tls_port), cache.stderr_lines
    _, status, _, body = curl(env.tls_port, "/f.txt")
    assert " 200 " in status and body == b"z", status
    _, status, _, body = curl(env.plain_port, "/f.txt")
    assert " 200 " in status
    lines = origin.requests()
    assert lines[0].startswith(f"{origin.port2} ") and lines[1].startswith(f"{origin.port} "), lines


def test_origin_closing_mid_body_stores_nothing(env):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(conn)
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nLast-Modified: "
                         b"Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n" + b"q" * 50000)
            conn.close()

    import threading
    threading.Thread(target=serve, daemon=True).start()
    try:
        start_cache(env, listener.getsockname()[1])
        code, status, _, body = curl(env.plain_port, "/g.bin")
        assert code != 0 and len(body) == 50000, (code, len(body))
        assert not (env.cache_dir / "g.bin.cxi").exists()
        curl(env.plain_port, "/g.bin")
        assert len(accepted) == 2
    finally:
        listener.close()


def test_post_body_relayed_and_never_stored(env):
    import http.server
    import threading

    bodies = []

    class Echo(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            data = self.rfile.read(int(self.headers["Content-Length"]))
            bodies.append(data)
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT")
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        start_cache(env, server.server_address[1])
        payload = os.urandom(100 * 1024)
        (env.folder / "payload.bin").write_bytes(payload)
        for _ in range(2):
            code, status, _, body = curl(env.plain_port, "/echo", "--data-binary", f"@{env.folder / 'payload.bin'}",
                                         "-H", "Content-Type: application/octet-stream")
            assert " 200 " in status and body == payload, (code, status, len(body))
        assert bodies == [payload, payload]
        assert not (env.cache_dir / "echo.cxi").exists()
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("warm", [False, True])
def test_client_leaving_mid_body_keeps_the_process_serving(env, origin, warm):
    data = os.urandom(10 * 1024 * 1024)
    origin.put("big.bin", data)
    cache = start_cache(env, origin.port)
    pid = cache.proc.pid
    origin.put("small.txt", b"s")
    # The engines make some of their descriptors on first use; the baseline comes after it.
    curl(env.plain_port, "/small.txt")
    if warm:
        curl(env.plain_port, "/big.bin")
    baseline = len(os.listdir(f"/proc/{pid}/fd"))
    with socket.create_connection(("127.0.0.1", env.plain_port), timeout=20) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.recv(1000)
    _, status, _, body = curl(env.plain_port, "/small.txt")
    assert " 200 " in status and body == b"s"
    cxi = env.cache_dir / "big.bin.cxi"
    if cxi.exists():
        assert (env.cache_dir / "big.bin").read_bytes() == data
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(os.listdir(f"/proc/{pid}/fd")) > baseline:
        time.sleep(0.1)
    left = {n: os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
    assert len(left) <= baseline, sorted(left.values())


def test_chunked_origin_relayed_chunked_and_stored_whole(env, origin):
    origin.put("h.txt", b"chunky text line\n" * 4000)
    start_cache(env, origin.port)
    out = subprocess.run(["curl", "-s", "--raw", "-D", "-", "-H", "Accept-Encoding: gzip",
                          f"http://127.0.0.1:{env.plain_port}/h.txt"], capture_output=True, timeout=30).stdout
    head = out.partition(b"\r\n\r\n")[0].lower()
    assert b"transfer-encoding: chunked" in head, head
    stored = (env.cache_dir / "h.txt").read_bytes()
    assert stored[:2] == b"\x1f\x8b"
    _, status, hit, body = curl(env.plain_port, "/h.txt", "-H", "Accept-Encoding: gzip")
    assert " 200 " in status
    assert hit["content-length"] == str(len(stored)) and body == stored


def test_url_map_mode_keys_by_the_upstream(env, origin):
    (origin.root / "www" / "media").mkdir()
    (origin.root / "www" / "open").mkdir()
    origin.put("media/v.flv", b"private video")
    origin.put("open/w.flv", b"public video")
    start_cache(env, origin.port, mode="kestra")
    s1 = ("-H", "Cookie: KESTRASESSION=S1")
    s2 = ("-H", "Cookie: KESTRASESSION=S2")
    _, status, miss, body = curl(env.plain_port, "/media/v.flv", *s1)
    assert " 200 " in status and "x-httpcache-host" in miss and body == b"private video"
    assert (env.cache_dir / "store" / "v.flv").read_bytes() == b"private video"
    _, _, hit, body = curl(env.plain_port, "/media/v.flv", *s1)
    assert "x-httpcache-host" not in hit and body == b"private video"
    _, _, other, _ = curl(env.plain_port, "/media/v.flv", *s2)
    assert "x-httpcache-host" in other
    curl(env.plain_port, "/open/w.flv", *s1)
    _, _, public, body = curl(env.plain_port, "/open/w.flv", *s2)
    assert "x-httpcache-host" not in public and body == b"public video"
    assert b"X-Kestra" not in (env.cache_dir / "store" / "v.flv.cxi").read_bytes()
    assert len(origin.requests()) == 3


def test_truncated_body_file_is_forwarded_and_stored_anew(env, origin):
    data = os.urandom(20000)
    origin.put("t.bin", data)
    cache = start_cache(env, origin.port)
    curl(env.plain_port, "/t.bin")
    body_file = env.cache_dir / "t.bin"
    assert body_file.read_bytes() == data
    with open(body_file, "r+b") as f:
        f.truncate(5000)
    code, status, headers, body = curl(env.plain_port, "/t.bin")
    assert code == 0 and " 200 " in status, (status, cache.stderr_lines)
    assert "x-httpcache-host" in headers, "forwarded, not a hit"
    assert body == data
    assert len(origin.requests()) == 2
    assert body_file.read_bytes() == data
    assert b"X-Length: 20000\r\n" in (env.cache_dir / "t.bin.cxi").read_bytes()
    _, status, hit, body = curl(env.plain_port, "/t.bin")
    assert " 200 " in status and "x-httpcache-host" not in hit
    assert hit["content-length"] == "20000" and body == data
    assert len(origin.requests()) == 2
    assert cache.stop(timeout=20) == 0


def test_stale_temp_files_removed_at_start(env, origin):
    origin.put("s.txt", b"stored")
    (env.cache_dir / "d").mkdir(parents=True)
    (env.cache_dir / "s.txt.cxi~").write_bytes(b"half")
    (env.cache_dir / "d" / "x.cxi~h").write_bytes(b"HTTP/1.1 200 OK\r\n")
    (env.cache_dir / "d" / "x").write_bytes(b"kept")
    (env.cache_dir / "d" / "x.cxi").write_bytes(b"HTTP/1.1 200 OK\r\nX-Length: 4\r\n")
    cache = start_cache(env, origin.port)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and ((env.cache_dir / "s.txt.cxi~").exists()
                                           or (env.cache_dir / "d" / "x.cxi~h").exists()):
        time.sleep(0.05)
    assert not (env.cache_dir / "s.txt.cxi~").exists()
    assert not (env.cache_dir / "d" / "x.cxi~h").exists()
    _, status, hit, body = curl(env.plain_port, "/d/x")
    assert " 200 " in status and "x-httpcache-host" not in hit and body == b"kept"
    assert origin.requests() == []
    assert cache.stop(timeout=20) == 0
