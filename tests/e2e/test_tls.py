"""The cache with TLS support from Server/SSL: a client context from files made here runs and
stops cleanly; a client cipher list the library rejects is reported and the cache runs on."""
import subprocess
import time

import pytest

SSL_SERVER = "<Fibers>false</Fibers><SSL><SSLSessionCacheGC>1</SSLSessionCacheGC><SSLClientCtx>{client}</SSLClientCtx></SSL>"


@pytest.fixture
def ca_file(tmp_path):
    folder = tmp_path / "tls"
    folder.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"), "-days", "2",
                    "-subj", "/CN=e2e CA"], check=True, capture_output=True)
    return folder / "ca.pem"


def sanitizer_lines(cache):
    return [line for line in cache.stderr_lines if "Sanitizer" in line or "runtime error" in line]


def test_client_context_from_files_runs_and_exits_zero(env, ca_file):
    env.write_server_xml(server=SSL_SERVER.format(
        client=f"<SSLCACertificateFile>{ca_file}</SSLCACertificateFile><SSLVerifyDepth>3</SSLVerifyDepth>"))
    cache = env.start()
    assert cache.wait_for_line("Console mode."), cache.stderr_lines
    assert cache.stop(timeout=30) == 0, cache.stderr_lines
    assert sanitizer_lines(cache) == []
    assert not any("TLS" in line for line in cache.stderr_lines), cache.stderr_lines


def test_rejected_client_cipher_list_is_reported_and_the_cache_runs_on(env, ca_file):
    env.write_server_xml(server=SSL_SERVER.format(
        client=f"<SSLCACertificateFile>{ca_file}</SSLCACertificateFile><SSLCipherSuite>NOPE</SSLCipherSuite>"))
    cache = env.start()
    assert cache.wait_for_line("Console mode."), cache.stderr_lines
    time.sleep(0.5)
    assert cache.proc.poll() is None, cache.stderr_lines
    assert cache.stop(timeout=30) == 0, cache.stderr_lines
    assert any(line.startswith("TLS cipher list NOPE was rejected: ") and "no cipher match" in line
               for line in cache.stderr_lines), cache.stderr_lines
    assert sanitizer_lines(cache) == []
