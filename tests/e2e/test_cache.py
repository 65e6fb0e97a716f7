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

NGINX_CONF = """
{user}
daemon off;
master_process off;
worker_processes 1;
error_log {root}/nginx-error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log {root}/access.log;
    client_body_temp_path {root}/tmp-body;
    proxy_temp_path {root}/tmp-proxy;
    fastcgi_temp_path {root}/tmp-fcgi;
    uwsgi_temp_path {root}/tmp-uwsgi;
    scgi_temp_path {root}/tmp-scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root}/www;
    }}
}}
"""


class Origin:
    def __init__(self, folder):
        self.root = folder / "origin"
        (self.root / "www").mkdir(parents=True)
        self.port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        conf = self.root / "nginx.conf"
        conf.write_text(NGINX_CONF.format(user=user, root=self.root, port=self.port))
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


def start_cache(env, origin_port, mode="normal", cache_dir=None):
    env.write_server_xml()
    env.write_httpcache_xml(upstream=f"127.0.0.1:{origin_port}", mode=mode)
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
    assert any(".." in line or "cach" in line.lower() for line in cache.stdout_lines + cache.stderr_lines)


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


def test_sample_configuration_runs_from_a_copy(tmp_path, env):
    binary = pathlib.Path(os.environ.get("HTTPCACHE_BIN", REPO / "build" / "debug" / "httpcache"))
    root = tmp_path / "sample"
    root.mkdir()
    shutil.copy(binary, root / "httpcache")
    shutil.copy(binary.parent / "arSrvMsg.cat", root / "arSrvMsg.cat")
    shutil.copytree(REPO / "conf", root / "conf")
    for xml in (REPO / "conf").rglob("*.xml"):
        subprocess.run(["xmllint", "--noout", str(xml)], check=True)
    proc = subprocess.Popen([str(root / "httpcache"), "-console", *env.listener_args(), "-conf",
                             str(root / "conf" / "Server.xml")], cwd=root, env=env.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        assert wait_port(env.plain_port)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
