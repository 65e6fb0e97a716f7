"""Message 113 (set the debug level) carries an AMF0 data command; the running cache decodes it.

At level 4 an unknown message type (999) prints (console lines go to standard error) "Unknown IPC msg (999) from (<sender>)" on the
console; below it prints nothing. The queue handles messages in order on one thread, so an
answered 0 sent after a message shows that message was handled.
"""

import struct
import time

from test_ipc import peer, ping  # noqa: F401  (peer is the queue peer's fixture)

SET_LEVEL_4 = b"\x02\x00\x08setLevel" + b"\x00" + struct.pack(">d", 4.0)
# The same command cut inside its number: malformed, so the level becomes 0.
CUT = SET_LEVEL_4[:-3]


def unknown_lines(cache, sender):
    text = "Unknown IPC msg (999) from (%d)" % sender
    return [line for line in list(cache.stderr_lines) if text in line]


def wait_lines(cache, sender, count, limit=10.0):
    """Waits until `count` lines for 999 from `sender` are on the console; the lines."""
    end = time.monotonic() + limit
    while True:
        lines = unknown_lines(cache, sender)
        if len(lines) >= count or time.monotonic() >= end:
            return lines
        time.sleep(0.05)


def handled(peer, pid):
    """Sends 0 and waits for its answer: everything sent before it has been handled."""
    assert peer.send(pid, 0) == "sent 1"
    assert peer.wait_for(0, pid, 10000) == "msg %d 0 0 0 -" % pid


def test_113_sets_the_level_that_decides_the_unknown_message_trace(env, peer):
    cache = env.start()
    pid = cache.proc.pid
    me = peer.proc.pid
    assert ping(peer, pid) is not None

    # Level 0: 999 prints nothing.
    assert peer.send(pid, 999) == "sent 1"
    handled(peer, pid)
    assert unknown_lines(cache, me) == []

    # 113 "setLevel" 4.0, then 999: one line, naming the peer. The first 999 came before it, so
    # exactly one line means the first printed nothing.
    assert peer.send(pid, 113, 0, SET_LEVEL_4.hex()) == "sent 1"
    assert peer.send(pid, 999) == "sent 1"
    assert len(wait_lines(cache, me, 1)) == 1, cache.stderr_lines
    handled(peer, pid)

    # A cut command sets level 0: the next 999 is silent and the cache still answers 0.
    assert peer.send(pid, 113, 0, CUT.hex()) == "sent 1"
    assert peer.send(pid, 999) == "sent 1"
    handled(peer, pid)
    # Back at level 4, another 999 prints the second line only: the silent one stayed silent.
    assert peer.send(pid, 113, 0, SET_LEVEL_4.hex()) == "sent 1"
    assert peer.send(pid, 999) == "sent 1"
    assert len(wait_lines(cache, me, 2)) == 2
    handled(peer, pid)
    assert len(unknown_lines(cache, me)) == 2

    assert cache.proc.poll() is None
    assert cache.stop() == 0
