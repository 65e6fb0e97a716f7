"""The cache as a process: banner, stop on SIGTERM and SIGINT, exit code 100 for a
configuration that does not load, its registration in the inter-process queue and the
per-process-type settings of Server.xml."""
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import REPO

BANNER = [
    re.compile(r"Norvex Norvex Media Server \(HttpCache\)"),
    re.compile(r" \[\d+\.\d+\.\d+\.[^.\]]+\.x64\]"),
    re.compile(r"Norvex Media Server is a product of Norvex\. All rights reserved\."),
    re.compile(r"Console mode\."),
]


def assert_banner(lines):
    at = 0
    for line in lines:
        if at < len(BANNER) and BANNER[at].fullmatch(line):
            at += 1
    assert at == len(BANNER), lines


def queued_pids(env):
    """Pids of the processes registered in the test's queue (none when it has no segment)."""
    segment = env.ipc / "__QRV___shm_mem.mem"
    if not segment.exists():
        return {}
    out = subprocess.run([sys.executable, str(REPO / "tools" / "ipcdump.py"), str(segment)], capture_output=True,
                         text=True, check=True).stdout
    pids = {}
    for m in re.finditer(r"^process pid=(\d+) state=\S+ type=(\d+)", out, re.M):
        pids[int(m.group(1))] = int(m.group(2))
    return pids


def wait_until(predicate, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_banner_then_signal_stops_with_zero(env, sig):
    env.write_server_xml()
    cache = env.start()
    assert cache.wait_for_line("Console mode."), cache.stderr_lines
    assert cache.stop(sig, timeout=10) == 0, cache.stderr_lines
    assert_banner(cache.stdout_lines)


def test_registered_in_the_queue_while_running_only(env):
    env.write_server_xml()
    cache = env.start()
    assert cache.wait_for_line("Console mode.")
    pid = cache.proc.pid
    assert wait_until(lambda: pid in queued_pids(env)), queued_pids(env)
    assert queued_pids(env)[pid] == 6
    assert cache.stop(timeout=10) == 0
    assert pid not in queued_pids(env)


def test_missing_server_xml_exits_100_naming_the_path(env):
    cache = env.start()
    assert cache.finish(timeout=30) == 100
    assert any(str(env.server_xml) in line for line in cache.stderr_lines), cache.stderr_lines
    assert not queued_pids(env)


@pytest.mark.parametrize("file_name,text", [
    ("Server.xml", "<Root><Server></Root>"),
    ("Admin.xml", "<Root><UserList></Root>"),
])
def test_malformed_file_exits_100_naming_it(env, file_name, text):
    env.write_server_xml()
    (env.conf / file_name).write_text(text)
    cache = env.start()
    assert cache.finish(timeout=30) == 100
    assert any(str(env.conf / file_name) in line for line in cache.stderr_lines), cache.stderr_lines
    assert cache.proc.pid not in queued_pids(env)


WHOLE_FILES = {
    "Admin.xml": '<?xml version="1.0"?>\n<Root>\n  <UserList>\n    <User name="x"/>\n  </UserList>\n</Root>\n',
    "Substitution.xml": "<Substitution>\n  <Symbols>\n    <SITE>x</SITE>\n  </Symbols>\n</Substitution>\n",
}


@pytest.mark.parametrize("file_name", ["Server.xml", "Admin.xml", "Substitution.xml", "HttpCache.xml",
                                       "_defaultRoot_/Adaptor.xml"])
def test_file_cut_in_the_middle_exits_100_saying_where(env, file_name):
    env.write_server_xml()
    path = env.conf / file_name
    whole = WHOLE_FILES.get(file_name) or path.read_text()
    path.write_text(whole[:len(whole) // 2])
    cache = env.start()
    assert cache.finish(timeout=30) == 100
    named = [line for line in cache.stderr_lines if line.startswith("HttpCache: ") and str(path) in line]
    assert named and re.search(r": line \d+, column \d+: \S", named[0]), cache.stderr_lines


def settled_thread_count(pid, timeout=60):
    """The thread count once the main thread waits in the run loop and the count holds still."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        with open(f"/proc/{pid}/syscall") as f:
            waiting = f.read().split()[0] == "202"  # futex: the run loop's wait
        seen = seen + [threads] if waiting and (not seen or seen[-1] == threads) else ([threads] if waiting else [])
        if len(seen) >= 10:
            return threads
        time.sleep(0.05)
    raise AssertionError(f"thread count of {pid} did not settle: {seen}")


def thread_count_with(env, limits):
    env.write_server_xml(limits=limits)
    cache = env.start()
    assert cache.wait_for_line("Console mode."), cache.stderr_lines
    count = settled_thread_count(cache.proc.pid)
    assert cache.stop(timeout=10) == 0
    return count


def test_per_type_setting_reaches_the_worker_pool(env):
    direct = "<MinWorkerThreads>5</MinWorkerThreads><MaxWorkerThreads>5</MaxWorkerThreads>"
    typed = "<HttpCache><MinWorkerThreads>3</MinWorkerThreads><MaxWorkerThreads>3</MaxWorkerThreads></HttpCache>"
    assert thread_count_with(env, typed + direct) == thread_count_with(env, direct) - 2


def test_sample_configuration_is_well_formed_and_runs_as_it_is(env):
    sample = REPO / "conf" / "Server.xml"
    subprocess.run(["xmllint", "--noout", str(sample)], check=True)
    cache = env.start(conf=sample)
    assert cache.wait_for_line("Console mode."), cache.stderr_lines
    assert cache.stop(signal.SIGINT, timeout=10) == 0
