"""Inter-process messages between httpcache and a second process of the family (ipcpeer).

Each test runs the server on its own temporary Server.xml and private queue directory
(PYL_IPC_DIR). The peer never answers message 0 itself: the server answers every 0, so two
answering processes would echo for ever.
"""

import os
import pathlib
import select
import signal
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("HTTPCACHE_BIN", REPO / "build" / "debug" / "httpcache"))
# The queue peer tool is built beside the cache.
PEER = str(BIN.parent / "ipcpeer")


class Peer:
    """ipcpeer on pipes: one command line in, one answer line out; message lines kept aside."""

    def __init__(self, env, report_path):
        self.report = open(report_path, "wb")
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.report, env=env)
        self.buffer = b""
        self.messages = []

    def _line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def command(self, line, timeout=30.0):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        while True:
            answer = self._line(timeout)
            if answer is None or not answer.startswith("msg "):
                return answer
            self.messages.append(answer)

    def wait_for(self, number, sender, timeout_ms):
        """The first message of `number` from `sender`; None after the time-out."""
        answer = self.command("wait %d %d %d" % (number, sender, timeout_ms), timeout_ms / 1000.0 + 30)
        assert answer is not None and (answer == "timeout" or answer.startswith("got msg ")), answer
        return None if answer == "timeout" else answer[len("got "):]

    def send(self, pid, number, value=0, payload="-"):
        return self.command("send pid %d %d %d %s" % (pid, number, value, payload))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("exit 0", timeout=10)
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.report.close()


@pytest.fixture
def peer(env):
    """A registered peer that never answers 0 itself, in the test's queue directory."""
    env.write_server_xml(limits="<MinWorkerThreads>2</MinWorkerThreads><MaxWorkerThreads>4</MaxWorkerThreads>")
    p = Peer(env.env, str(env.folder / "peer.err"))
    assert p.command("answer off") == "answer off"
    assert p.command("register e2epeer 9 0").startswith("registered ")
    assert p.command("start") == "started 1"
    yield p
    p.close()


def ping(peer, pid, limit=30.0):
    """Sends 0 until the server answers; the answer line."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if peer.send(pid, 0) == "sent 1":
            got = peer.wait_for(0, pid, 200)
            if got is not None:
                return got
        else:
            time.sleep(0.05)  # not registered yet
    return None


def test_answers_zero_and_stays_up_through_113_107_and_unknown_types(env, peer):
    cache = env.start()
    server = cache.proc
    assert ping(peer, server.pid) == "msg %d 0 0 0 -" % server.pid
    # Each message is followed by a 0: the answer shows it was consumed in order and the
    # process still reads its queue.
    for number, value, payload in [(113, 4, "0a0b0c0d0e0f"), (113, 0, "-"), (107, 0, "-"), (999, 1, "ff")]:
        assert peer.send(server.pid, number, value, payload) == "sent 1"
        assert peer.send(server.pid, 0) == "sent 1"
        assert peer.wait_for(0, server.pid, 10000) == "msg %d 0 0 0 -" % server.pid, number
        assert server.poll() is None, number
    # Nothing but answers to 0 came back.
    assert all(" 0 0 0 -" in m for m in peer.messages)
    # The decoder takes malformed and empty commands without a failed check.
    assert cache.stop() == 0
    checks = [line for line in cache.stdout_lines + cache.stderr_lines if "check failed" in line.lower()]
    assert checks == []


def test_401_stops_402_exits_and_a_third_instance_sweeps_the_dead_record(env, peer):
    first = env.start().proc
    assert ping(peer, first.pid) is not None
    assert peer.send(first.pid, 401) == "sent 1"
    assert first.wait(timeout=20) == 0
    assert peer.command("state %d" % first.pid) == "state 0"  # it unregistered

    second = env.start().proc
    assert ping(peer, second.pid) is not None
    assert peer.send(second.pid, 402) == "sent 1"
    assert second.wait(timeout=20) == 100
    # An immediate exit leaves its record behind ...
    assert peer.command("state %d" % second.pid) != "state 0"

    third = env.start().proc
    assert ping(peer, third.pid) is not None
    # ... until the next registration removes it.
    assert peer.command("state %d" % second.pid) == "state 0"
    third.send_signal(signal.SIGTERM)
    assert third.wait(timeout=20) == 0


def test_queue_objects_are_private_while_it_runs(env, peer):
    server = env.start().proc
    assert ping(peer, server.pid) is not None
    folder = str(env.ipc)
    mode = subprocess.run(["stat", "-c", "%a", folder], capture_output=True, text=True, check=True)
    assert mode.stdout.strip() == "700"
    names = sorted(os.listdir(folder))
    assert names
    modes = subprocess.run(["stat", "-c", "%a %n"] + [os.path.join(folder, n) for n in names],
                           capture_output=True, text=True, check=True)
    for line in modes.stdout.splitlines():
        assert line.split(" ", 1)[0] == "600", line
