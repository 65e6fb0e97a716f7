"""The TLS upstream end to end: nginx with ssl as the origin (logging the protocol and whether
the session was reused), the cache's client context trusting the test CA."""
import subprocess

import pytest

from test_cache import NGINX_HEAD, Origin, wait_port
from test_cache import origin  # noqa: F401 (the fixture)
from test_tls_listener import ADAPTOR_TLS, https, pki  # noqa: F401 (the fixture)

NGINX_TLS = NGINX_HEAD + """    log_format tls '$ssl_protocol $ssl_session_reused $connection $request_uri';
    access_log {root}/access.log tls;
    # One request per connection: the second request needs a second handshake.
    keepalive_requests 1;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
        ssl_session_cache shared:tls:1m;
        ssl_session_tickets on;
        root {root}/www;
    }}
}}
"""

HTTPCACHE_TLS = """<?xml version="1.0" encoding="UTF-8"?>
<Root><HttpCache>
  <HostName>localhost</HostName>
  <ServerPortList><ServerPort type="normal">127.0.0.1:1</ServerPort><ServerPort type="secure">127.0.0.1:{port}</ServerPort></ServerPortList>
  <Secure>true</Secure>
  <CacheDir>{cache_dir}</CacheDir>
  <CacheMode>normal</CacheMode>
</HttpCache></Root>
"""


class TlsOrigin(Origin):
    def __init__(self, folder, cert, key, protocols):
        self.start(folder / "tls-origin", NGINX_TLS, cert=cert, key=key, protocols=protocols)


def start_with_upstream(env, origin, ca):
    env.write_server_xml(server=f"<Fibers>false</Fibers><SSL><SSLClientCtx><SSLCACertificateFile>{ca}"
                                "</SSLCACertificateFile></SSLClientCtx></SSL>")
    (env.conf / "HttpCache.xml").write_text(HTTPCACHE_TLS.format(port=origin.port, cache_dir=env.cache_dir))
    cache = env.start()
    assert wait_port(env.plain_port), cache.stderr_lines
    return cache


def plain(port, path):
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, timeout=30)
    body, _, code = out.stdout.rpartition(b"\n")
    return out.returncode, code.decode(), body


@pytest.mark.parametrize("protocols,name", [("TLSv1.2", "TLSv1.2"), ("TLSv1.3", "TLSv1.3")])
def test_upstream_over_tls_reuses_the_session(env, tmp_path, pki, protocols, name):
    origin = TlsOrigin(tmp_path, pki / "server.pem", pki / "server.key", protocols)
    try:
        for n in ("a", "b", "c"):
            origin.put(n, n.encode() * 1000)
        cache = start_with_upstream(env, origin, pki / "ca.pem")
        for n in ("a", "b", "c"):
            code, status, body = plain(env.plain_port, f"/{n}")
            assert code == 0 and status == "200" and body == n.encode() * 1000, (code, status, cache.stderr_lines)
        lines = origin.requests()
        assert len(lines) == 3, lines
        assert all(line.startswith(name + " ") for line in lines), lines
        # The first connection makes the session; a later one resumes it.
        assert any(line.split()[1] == "r" for line in lines[1:]), lines
        assert cache.stop(timeout=30) == 0, cache.stderr_lines
    finally:
        origin.stop()


def test_unknown_ca_gives_an_empty_reply_and_stores_nothing(env, tmp_path, pki):
    other = tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "o.key"),
                    "-out", str(other), "-days", "2", "-subj", "/CN=someone else"], check=True, capture_output=True)
    origin = TlsOrigin(tmp_path, pki / "server.pem", pki / "server.key", "TLSv1.2 TLSv1.3")
    try:
        origin.put("z", b"secret")
        cache = start_with_upstream(env, origin, other)
        code, status, body = plain(env.plain_port, "/z")
        assert status == "000" and body == b"", (code, status, body)
        assert not (env.cache_dir / "z").exists()
        assert cache.stop(timeout=30) == 0, cache.stderr_lines
        assert any("TLS handshake or host check with 127.0.0.1:" in line for line in cache.stderr_lines), \
            cache.stderr_lines
    finally:
        origin.stop()


HTTPCACHE_AS_HOST = """<?xml version="1.0" encoding="UTF-8"?>
<Root><HttpCache>
  <HostName>localhost</HostName>
  <ServerPortList><ServerPort type="normal">127.0.0.1:{plain}</ServerPort><ServerPort type="secure">127.0.0.1:{tls}</ServerPort></ServerPortList>
  <Secure>as-host</Secure>
  <CacheDir>{cache_dir}</CacheDir>
  <CacheMode>normal</CacheMode>
</HttpCache></Root>
"""


def test_as_host_sends_plain_clients_plain_and_tls_clients_over_tls(env, tmp_path, pki, origin):  # noqa: F811
    tls_origin = TlsOrigin(tmp_path, pki / "server.pem", pki / "server.key", "TLSv1.2 TLSv1.3")
    try:
        for o, side in ((origin, b"plain side"), (tls_origin, b"tls side")):
            o.put("h", side)
            o.put("t", side)
        (env.conf / "_defaultRoot_" / "Adaptor.xml").write_text(
            ADAPTOR_TLS.format(cert=pki / "server.pem", key=pki / "server.key", extra=""))
        env.write_server_xml(server=f"<Fibers>false</Fibers><SSL><SSLClientCtx><SSLCACertificateFile>"
                                    f"{pki / 'ca.pem'}</SSLCACertificateFile></SSLClientCtx></SSL>")
        (env.conf / "HttpCache.xml").write_text(HTTPCACHE_AS_HOST.format(plain=origin.port, tls=tls_origin.port,
                                                                          cache_dir=env.cache_dir))
        cache = env.start("-httpnport", f"127.0.0.1:{env.plain_port}", "-httpsport",
                          f"127.0.0.1:-{env.tls_port}", listeners=False)
        assert wait_port(env.plain_port) and wait_port(env.tls_port), cache.stderr_lines
        code, status, body = plain(env.plain_port, "/h")
        assert (code, status, body) == (0, "200", b"plain side"), cache.stderr_lines
        code, status, body = https(env.tls_port, "/t", "--cacert", str(pki / "ca.pem"))
        assert (code, status, body) == (0, "200", b"tls side"), cache.stderr_lines
        assert len(origin.requests()) == 1 and len(tls_origin.requests()) == 1
        assert cache.stop(timeout=30) == 0, cache.stderr_lines
    finally:
        tls_origin.stop()
