"""The TLS listener end to end: a test CA and a localhost certificate made here, nginx as the
origin, curl over TLS as the client; and the sample run from a copy with tools/devcert."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import REPO, free_port
from test_cache import copy_binary, copy_sample, origin, wait_port  # noqa: F401 (the fixture)

ADAPTOR_TLS = """<?xml version="1.0" encoding="UTF-8"?>
<Root><SSL><SSLServerCtx>
<SSLCertificateFile>{cert}</SSLCertificateFile><SSLCertificateKeyFile>{key}</SSLCertificateKeyFile>{extra}
</SSLServerCtx></SSL></Root>
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture
def pki(tmp_path):
    """ca.pem, server.pem/key for localhost and 127.0.0.1, client.pem/key, all by the CA."""
    d = tmp_path / "pki"
    d.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "ca.key"), "-out",
            str(d / "ca.pem"), "-days", "2", "-subj", "/CN=e2e test CA")
    for name, san in (("server", "subjectAltName=DNS:localhost,IP:127.0.0.1"), ("client", None)):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / f"{name}.key"), "-out",
                str(d / f"{name}.csr"), "-subj", f"/CN={'localhost' if name == 'server' else 'e2e client'}")
        ext = d / f"{name}.ext"
        ext.write_text(san + "\n" if san else "basicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", str(d / f"{name}.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
                str(d / "ca.key"), "-CAcreateserial", "-out", str(d / f"{name}.pem"), "-days", "2",
                "-extfile", str(ext))
    return d


def https(port, path, *options):
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--resolve", f"localhost:{port}:127.0.0.1",
                          *options, f"https://localhost:{port}{path}"], capture_output=True, timeout=30)
    body, _, code = out.stdout.rpartition(b"\n")
    return out.returncode, code.decode(), body


def start_tls_cache(env, origin_port, pki, extra=""):
    (env.conf / "_defaultRoot_" / "Adaptor.xml").write_text(
        ADAPTOR_TLS.format(cert=pki / "server.pem", key=pki / "server.key", extra=extra))
    env.write_server_xml()
    env.write_httpcache_xml(upstream=f"127.0.0.1:{origin_port}")
    cache = env.start("-httpnport", f"127.0.0.1:{env.plain_port}", "-httpsport", f"127.0.0.1:-{env.tls_port}",
                      listeners=False)
    assert wait_port(env.plain_port), cache.stderr_lines
    assert wait_port(env.tls_port), cache.stderr_lines
    return cache


def sanitizer_lines(cache):
    return [line for line in cache.stderr_lines if "Sanitizer" in line or "runtime error" in line]


def test_tls_listener_serves_then_hits_from_the_cache(env, origin, pki):
    data = os.urandom(70000)
    origin.put("x", data)
    cache = start_tls_cache(env, origin.port, pki)
    for _ in range(2):
        code, status, body = https(env.tls_port, "/x", "--cacert", str(pki / "ca.pem"))
        assert code == 0 and status == "200", (code, status, cache.stderr_lines)
        assert body == data
    assert len(origin.requests()) == 1
    assert cache.stop(timeout=30) == 0, cache.stderr_lines
    assert sanitizer_lines(cache) == []


def test_ten_mebibyte_hit_is_byte_exact_over_tls(env, origin, pki):
    data = os.urandom(10 << 20)
    origin.put("big", data)
    cache = start_tls_cache(env, origin.port, pki)
    for _ in range(2):
        code, status, body = https(env.tls_port, "/big", "--cacert", str(pki / "ca.pem"))
        assert code == 0 and status == "200", (code, status)
        assert body == data
    assert len(origin.requests()) == 1
    assert cache.stop(timeout=30) == 0, cache.stderr_lines


def test_positive_secure_port_is_plain(env, origin, pki):
    origin.put("p", b"plain")
    (env.conf / "_defaultRoot_" / "Adaptor.xml").write_text(
        ADAPTOR_TLS.format(cert=pki / "server.pem", key=pki / "server.key", extra=""))
    env.write_server_xml()
    env.write_httpcache_xml(upstream=f"127.0.0.1:{origin.port}")
    cache = env.start()
    assert wait_port(env.tls_port), cache.stderr_lines
    out = subprocess.run(["curl", "-s", f"http://127.0.0.1:{env.tls_port}/p"], capture_output=True, timeout=30)
    assert out.stdout == b"plain"
    assert cache.stop(timeout=30) == 0


def test_required_client_certificate(env, origin, pki, tmp_path, monkeypatch):
    # Client CAs come from the certs folder beside the executable: a copy of it gets one.
    bindir = tmp_path / "bin"
    copy_binary(bindir)
    (bindir / "certs").mkdir()
    shutil.copy(pki / "ca.pem", bindir / "certs" / "ca.pem")
    openssl("rehash", str(bindir / "certs"))
    monkeypatch.setenv("HTTPCACHE_BIN", str(bindir / "httpcache"))
    origin.put("c", b"certified")
    cache = start_tls_cache(env, origin.port, pki, extra=(
        f"<SSLVerifyClient>required</SSLVerifyClient><SSLCACertificateFile>{pki / 'ca.pem'}</SSLCACertificateFile>"))
    code, _, body = https(env.tls_port, "/c", "--cacert", str(pki / "ca.pem"))
    assert code != 0 or body != b"certified"
    code, status, body = https(env.tls_port, "/c", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
                               "--key", str(pki / "client.key"))
    assert code == 0 and status == "200" and body == b"certified", (code, status, cache.stderr_lines)
    assert cache.stop(timeout=30) == 0


def test_sample_serves_tls_with_devcert_from_a_copy(tmp_path, env):
    root = copy_sample(tmp_path)
    subprocess.run([str(REPO / "tools" / "devcert"), str(root / "tls")], check=True, capture_output=True)
    pair = [(root / "tls" / n).read_bytes() for n in ("localhost.pem", "localhost.key")]
    assert (root / "tls" / "localhost.key").stat().st_mode & 0o077 == 0
    subprocess.run([str(REPO / "tools" / "devcert"), str(root / "tls")], check=True, capture_output=True)
    assert pair == [(root / "tls" / n).read_bytes() for n in ("localhost.pem", "localhost.key")]
    tls_port = free_port()
    proc = subprocess.Popen([str(root / "httpcache"), "-console", "-httpnport", f"127.0.0.1:{env.plain_port}",
                             "-httpsport", f"127.0.0.1:-{tls_port}", "-conf", str(root / "conf" / "Server.xml")],
                            cwd=root, env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_port(tls_port)
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{ssl_verify_result}",
                              f"https://127.0.0.1:{tls_port}/"], capture_output=True, timeout=30)
        # The handshake ran on the throwaway certificate (self-signed: 18); the sample's upstream
        # does not run here, so the request itself may end without a reply (52).
        assert out.returncode in (0, 52) and out.stdout.endswith(b" 18"), out
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_sample_without_the_pair_reports_the_path_and_serves_plain(tmp_path, env):
    root = copy_sample(tmp_path)
    proc = subprocess.Popen([str(root / "httpcache"), "-console", "-httpnport", f"127.0.0.1:{env.plain_port}",
                             "-httpsport", f"127.0.0.1:-{free_port()}", "-conf", str(root / "conf" / "Server.xml")],
                            cwd=root, env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_port(env.plain_port)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              f"http://127.0.0.1:{env.plain_port}/"], capture_output=True, timeout=30)
        assert out.returncode in (0, 52), out
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        err = proc.stderr.read().decode(errors="replace")
        assert f"Certificate chain {root}/tls/localhost.pem could not be loaded" in err, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
