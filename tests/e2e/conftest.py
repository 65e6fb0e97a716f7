"""Fixtures of the end-to-end tests: the built binary, a private folder per test and a way to
start the cache in it.

Every test gets its own temporary folder for its configuration and its own PYL_IPC_DIR, so
tests neither see each other's inter-process queue nor the machine's. HTTPCACHE_BIN names the
binary under test (make test sets it); without it the debug build of this tree is used.
"""
import os
import pathlib
import queue
import signal
import socket
import subprocess
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def _binary():
    return pathlib.Path(os.environ.get("HTTPCACHE_BIN", REPO / "build" / "debug" / "httpcache"))


SERVER_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Root><Server>{server}<ResourceLimits>{limits}</ResourceLimits></Server></Root>
"""


HTTPCACHE_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Root><HttpCache>
  <HostName>localhost</HostName>
  <ServerPortList><ServerPort type="normal">{upstream}</ServerPort></ServerPortList>
  <Secure>false</Secure>
  <CacheDir>{cache_dir}</CacheDir>
  <CacheMode>{mode}</CacheMode>
  {extra}
</HttpCache></Root>
"""

ADAPTOR_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Root><SSL><SSLServerCtx></SSLServerCtx></SSL></Root>
"""


def free_port():
    """A loopback port nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cache:
    """One running httpcache; its output lines are collected as they come."""

    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([str(_binary())] + args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.stdout = queue.Queue()
        self.stdout_lines = []
        self.stderr_lines = []
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout, self.stdout_lines),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, None, self.stderr_lines),
                                          daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _pump(stream, lines, keep):
        for line in stream:
            keep.append(line.rstrip("\n"))
            if lines is not None:
                lines.put(line.rstrip("\n"))
        if lines is not None:
            lines.put(None)

    def wait_for_line(self, text, timeout=30):
        """Waits until an output line equals `text`; False when the output ends first."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                line = self.stdout.get(timeout=left)
            except queue.Empty:
                return False
            if line is None:
                return False
            if line == text:
                return True

    def finish(self, timeout=30):
        """The exit code, after the output has been read to its end."""
        code = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=timeout)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        return self.finish(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Env:
    """A test's private folder: Server.xml under conf/, named objects under ipc/."""

    def __init__(self, folder):
        self.folder = folder
        self.conf = folder / "conf"
        self.conf.mkdir()
        self.ipc = folder / "ipc"
        self.server_xml = self.conf / "Server.xml"
        self.env = dict(os.environ)
        self.env["PYL_IPC_DIR"] = str(self.ipc)
        self.env.pop("AR_CONF_FILE", None)
        # The sanitizers of the debug build must not turn a leak report into another exit code.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self._caches = []
        # The cache needs its own settings and listener ports to run at all.
        self.cache_dir = folder / "cache"
        self.write_httpcache_xml()
        (self.conf / "_defaultRoot_").mkdir()
        (self.conf / "_defaultRoot_" / "Adaptor.xml").write_text(ADAPTOR_XML)
        self.plain_port = free_port()
        self.tls_port = free_port()

    def write_httpcache_xml(self, upstream="127.0.0.1:1", mode="normal", extra="", text=None):
        (self.conf / "HttpCache.xml").write_text(
            text if text is not None else HTTPCACHE_XML.format(upstream=upstream, cache_dir=self.cache_dir,
                                                               mode=mode, extra=extra))

    def listener_args(self):
        return ["-httpnport", f"127.0.0.1:{self.plain_port}", "-httpsport", f"127.0.0.1:{self.tls_port}"]

    def write_server_xml(self, limits="", server="<Fibers>false</Fibers>", text=None):
        self.server_xml.write_text(text if text is not None else SERVER_XML.format(server=server, limits=limits))

    def start(self, *extra, conf=None, listeners=True):
        args = ["-console", "-conf", str(conf or self.server_xml)] + (self.listener_args() if listeners else [])
        args += list(extra)
        cache = Cache(args, self.env, str(self.folder))
        self._caches.append(cache)
        return cache

    def close(self):
        for c in self._caches:
            c.kill()


@pytest.fixture
def env(tmp_path):
    assert _binary().exists(), f"{_binary()} is not built"
    e = Env(tmp_path)
    yield e
    e.close()
