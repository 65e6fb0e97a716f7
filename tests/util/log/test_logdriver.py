"""The log service's files, written by the arlogdriver executable (its path in AR_LOGDRIVER),
read back with python3's csv module and rotated by logrotate between two batches."""

import csv
import io
import os
import re
import shutil
import subprocess

import pytest

DRIVER = os.environ.get("AR_LOGDRIVER")
pytestmark = pytest.mark.skipif(not DRIVER, reason="AR_LOGDRIVER names the driver executable")

FIELDS = "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment"
RECORD = re.compile(
    r"\d{4}-\d\d-\d\d\t\d\d:\d\d:\d\d\t\d+\t\(i\)2581073742997\t"
    r"(\w+) t(\d+) n(\d+) the quick brown fox jumps over the lazy dog\t-"
)


def configure(tmp_path, rotation=""):
    """A configuration folder whose Logger.xml puts the diagnostic log into tmp_path/logs."""
    conf = tmp_path / "conf"
    logs = tmp_path / "logs"
    conf.mkdir(exist_ok=True)
    (conf / "Logger.xml").write_text(
        f"<Logger><Diagnostic><Directory>{logs}</Directory>{rotation}</Diagnostic></Logger>\n"
    )
    return conf, logs


def run(tmp_path, conf, name, lines, threads, tag):
    ipc = tmp_path / "ipc"
    ipc.mkdir(exist_ok=True)
    env = dict(os.environ, PYL_IPC_DIR=str(ipc))
    return subprocess.Popen(
        [DRIVER, str(conf), name, str(lines), str(threads), tag, "50"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def finish(process):
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err.decode(errors="replace")
    return out.decode()


def lines_of(data):
    """The file's lines; each must end in exactly CR LF."""
    assert data.endswith(b"\r\n")
    assert data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r")
    return data.decode("utf-8").split("\r\n")[:-1]


def records(lines):
    """(tag, thread, number) of every record line; each must be whole."""
    found = []
    for line in lines:
        if line.startswith("#"):
            continue
        match = RECORD.fullmatch(line)
        assert match, repr(line)
        found.append((match.group(1), int(match.group(2)), int(match.group(3))))
    return found


def expected(tag, lines, threads):
    out = []
    for t in range(threads):
        count = lines // threads + (1 if t < lines % threads else 0)
        out += [(tag, t, i) for i in range(count)]
    return sorted(out)


def assert_headers(lines):
    assert lines[0] == "#Version: 1.0"
    assert re.fullmatch(r"#Start-Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", lines[1])
    assert re.fullmatch(r"#Software: Norvex Media Server \d+\.\d+\.\d+ \S+ x64", lines[2])
    assert re.fullmatch(r"#Date: \d{4}-\d\d-\d\d", lines[3])
    assert lines[4] == FIELDS


def test_every_line_once_with_headers_and_csv_columns(tmp_path):
    conf, logs = configure(tmp_path)
    assert finish(run(tmp_path, conf, "httpcache", 10000, 8, "one")) == "logged 10000\n"
    assert sorted(os.listdir(logs)) == ["httpcache.00.log", "httpcache.rot"]
    data = (logs / "httpcache.00.log").read_bytes()
    lines = lines_of(data)
    assert_headers(lines)
    assert sorted(records(lines)) == expected("one", 10000, 8)

    # An outside reader splits every record into exactly the columns the fields line names.
    columns = FIELDS[len("#Fields: "):].split("\t")
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline=""), delimiter="\t"))
    body = [row for row in rows if not row[0].startswith("#")]
    assert len(body) == 10000
    assert all(len(row) == len(columns) for row in body)
    assert {row[columns.index("x-comment")] for row in body} == {"-"}


def test_size_rotation_keeps_history_files(tmp_path):
    conf, logs = configure(tmp_path, "<Rotation><MaxSize>1</MaxSize><History>5</History></Rotation>")
    # Files rotate between batches, and one run may write all its lines in a few: several runs
    # give at least one batch each, every one of them over the size.
    for i in range(8):
        finish(run(tmp_path, conf, "httpcache", 1250, 8, f"rot{i}"))
    names = sorted(os.listdir(logs))
    assert names == [f"httpcache.0{i}.log" for i in range(6)] + ["httpcache.rot"]
    seen = []
    for name in names[:-1]:
        lines = lines_of((logs / name).read_bytes())
        assert lines[0] == "#Version: 1.0", name
        seen += records(lines)
    assert len(seen) == len(set(seen))  # older files are dropped, never repeated


def test_two_processes_share_the_core_log(tmp_path):
    conf, logs = configure(tmp_path)
    first = run(tmp_path, conf, "core", 3000, 4, "alpha")
    second = run(tmp_path, conf, "core", 3000, 4, "beta")
    finish(first)
    finish(second)
    seen = []
    for name in sorted(os.listdir(logs)):
        if name.endswith(".log"):
            seen += records(lines_of((logs / name).read_bytes()))
    assert sorted(seen) == sorted(expected("alpha", 3000, 4) + expected("beta", 3000, 4))


def test_logrotate_between_batches_leaves_a_file_with_full_headers(tmp_path):
    # tools/bootstrap installs logrotate: without it the check fails rather than passing unseen.
    assert shutil.which("logrotate") or os.path.exists("/usr/sbin/logrotate"), "logrotate is not installed"
    conf, logs = configure(tmp_path)
    finish(run(tmp_path, conf, "httpcache", 500, 2, "before"))
    rules = tmp_path / "logrotate.conf"
    rules.write_text(f"{logs}/httpcache.00.log {{\n    create 0640\n    rotate 2\n    missingok\n}}\n")
    os.chmod(rules, 0o600)
    tool = shutil.which("logrotate") or "/usr/sbin/logrotate"
    done = subprocess.run([tool, "-f", "-s", str(tmp_path / "logrotate.state"), str(rules)],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert (logs / "httpcache.00.log").stat().st_size == 0
    finish(run(tmp_path, conf, "httpcache", 500, 2, "after"))

    old = lines_of((logs / "httpcache.00.log.1").read_bytes())
    assert sorted(records(old)) == expected("before", 500, 2)
    fresh = lines_of((logs / "httpcache.00.log").read_bytes())
    assert_headers(fresh)
    assert sorted(records(fresh)) == expected("after", 500, 2)
