"""A bounded stress run of the TLS listener on the debug build: parallel TLS clients mixed with
garbage plain connects and clients that drop mid-handshake; run twice, each followed by message
107, the second leaving no more threads or descriptors than the first."""
import os
import socket
import ssl
import threading

from test_cache import origin  # noqa: F401 (the fixture)
from test_ipc import peer, ping  # noqa: F401 (the fixture)
from test_tls_listener import pki, sanitizer_lines, start_tls_cache  # noqa: F401 (the fixture)

CLIENTS = 32
REQUESTS = 2000
GARBAGE = 200
DROPS = 50


def tls_get(context, port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    return data


def garbage(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            s.recv(100)
        except OSError:
            pass


def drop_mid_handshake(port):
    # The first bytes of a ClientHello record, then nothing more.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03]))


def one_round(context, port, body):
    failures = []
    lock = threading.Lock()
    per_client = REQUESTS // CLIENTS

    def client(n):
        for i in range(per_client):
            try:
                reply = tls_get(context, port, "/s")
                ok = reply.startswith(b"HTTP/1.1 200") and reply.endswith(body)
            except OSError as e:
                ok, reply = False, repr(e).encode()
            if not ok:
                with lock:
                    failures.append(reply[:200])
            if i % 8 == 0:
                (garbage if (n + i) % 2 else drop_mid_handshake)(port)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for _ in range(GARBAGE - CLIENTS * ((per_client + 7) // 8) // 2):
        garbage(port)
    for _ in range(DROPS):
        drop_mid_handshake(port)
    for t in threads:
        t.join()
    return failures


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def test_stress_leaves_threads_and_descriptors_bounded(env, origin, pki, peer):  # noqa: F811
    body = os.urandom(4096)
    origin.put("s", body)
    cache = start_tls_cache(env, origin.port, pki)
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    after = []
    for _ in range(2):
        assert one_round(context, env.tls_port, body) == []
        assert peer.send(cache.proc.pid, 107) == "sent 1"
        assert ping(peer, cache.proc.pid) is not None
        after.append(counts(cache.proc.pid))
    # The pools grow and shrink with the load of the moment, by a few threads; a leak per
    # connection would show thousands.
    assert after[1][0] <= after[0][0] + 8, after
    assert after[1][1] <= after[0][1], after
    assert cache.stop(timeout=60) == 0, cache.stderr_lines
    assert sanitizer_lines(cache) == []
