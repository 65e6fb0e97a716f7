"""The network layer's address texts and lookups against outside tools.

Drives the arnetprobe executable (its path in AR_NETPROBE) and compares it with python3's
ipaddress module, `getent ahosts` and `ip -j addr`.
"""

import ipaddress
import json
import os
import random
import shutil
import socket
import subprocess

import pytest

PROBE = os.environ.get("AR_NETPROBE")
pytestmark = pytest.mark.skipif(not PROBE, reason="AR_NETPROBE names the probe executable")


def probe(lines):
    """One answer line per command line."""
    data = "".join(line + "\n" for line in lines)
    out = subprocess.run([PROBE], input=data.encode(), capture_output=True, check=True, timeout=120)
    answers = out.stdout.decode().split("\n")[:-1]
    assert len(answers) == len(lines)
    return answers


def corpus():
    """Valid and broken address texts: hand-picked ones, then seeded random mutations."""
    rnd = random.Random(20240611)
    texts = {
        "", ".", ":", "::", ":::", "::1", "1::", "1::2::3", "0.0.0.0", "255.255.255.255",
        "256.0.0.0", "01.2.3.4", "1.2.3", "1.2.3.4.5", "1.2.3.4.", "fe80::1%3", "fe80::1%",
        "fe80::1%eth0", "[::1]", "::ffff:1.2.3.4", "::ffff:01.2.3.4", "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4", "1.2.3.4::", "2001:db8::/32", "g::1", "12345::",
        "0000::0000", "00000::", "FFFF::", "a:b:c:d:e:f:a:b", " ::1", "::1 ", "1.2.3.04",
    }
    hexdigits = "0123456789abcdefABCDEF"
    for _ in range(3000):
        kind = rnd.random()
        if kind < 0.3:
            octets = [str(rnd.choice([0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255, 256, 300, 999]))
                      for _ in range(rnd.choice([3, 4, 4, 4, 5]))]
            if rnd.random() < 0.1:
                i = rnd.randrange(len(octets))
                octets[i] = "0" + octets[i]
            texts.add(".".join(octets))
        elif kind < 0.9:
            groups = ["".join(rnd.choice(hexdigits) for _ in range(rnd.choice([1, 2, 3, 4, 4, 5])))
                      for _ in range(rnd.randint(1, 9))]
            if rnd.random() < 0.6:
                i = rnd.randint(0, len(groups))
                groups = groups[:i] + [""] + groups[i:]
            text = ":".join(groups)
            if rnd.random() < 0.2:
                text += ":" + ".".join(str(rnd.choice([0, 1, 127, 255, 256])) for _ in range(4))
            texts.add(text)
        else:
            base = list(rnd.choice(sorted(texts)) or "::")
            i = rnd.randrange(len(base) + 1)
            base.insert(i, rnd.choice(":.%[]/ g0fF9"))
            texts.add("".join(base))
    return sorted(t for t in texts if "\n" not in t)


def python_accepts(cls, text):
    try:
        cls(text)
        return True
    except ValueError:
        return False


def test_address_texts_agree_with_ipaddress():
    texts = corpus()
    dq = probe(["dq " + t for t in texts])
    v6 = probe(["v6 " + t for t in texts])
    differences = []
    for text, ours4, ours6 in zip(texts, dq, v6):
        if (ours4 == "1") != python_accepts(ipaddress.IPv4Address, text):
            differences.append(("dotted quad", text, ours4))
        theirs6 = python_accepts(ipaddress.IPv6Address, text)
        if "%" in text:
            # Zone indices: ipaddress takes them, our literal test never does.
            assert ours6 == "0", text
            continue
        if (ours6 == "1") != theirs6:
            differences.append(("IPv6 literal", text, ours6))
    assert differences == []
    assert sum(a == "1" for a in v6) > 100 and sum(a == "1" for a in dq) > 100


def getent_addresses(name):
    out = subprocess.run(["getent", "ahosts", name], capture_output=True, text=True, timeout=60)
    seen = []
    for line in out.stdout.splitlines():
        address = line.split()[0]
        if address not in seen:
            seen.append(address)
    return seen


def configured_families():
    """Families with an address on a non-loopback interface (getent's AI_ADDRCONFIG looks at those)."""
    families = set()
    if not shutil.which("ip"):
        return {socket.AF_INET, socket.AF_INET6}
    for link in json.loads(subprocess.check_output(["ip", "-j", "addr"], text=True)):
        if "LOOPBACK" in link.get("flags", []):
            continue
        for a in link.get("addr_info", []):
            families.add(socket.AF_INET if a.get("family") == "inet" else socket.AF_INET6)
    return families


def test_localhost_resolves_like_getent():
    expected = getent_addresses("localhost")
    ours = probe(["resolve localhost"])[0].split()
    assert ours and not ours[0].startswith("!")
    assert len(ours) == len(set(ours))
    # getent asks with AI_ADDRCONFIG: a family without a configured address is left out there.
    families = configured_families()
    kept = [a for a in ours
            if (socket.AF_INET6 if ":" in a else socket.AF_INET) in families or a in expected]
    assert kept == expected


@pytest.mark.skipif(not shutil.which("ip"), reason="needs ip(8)")
def test_local_ipv4_addresses_match_ip():
    expected = []
    for link in json.loads(subprocess.check_output(["ip", "-j", "addr"], text=True)):
        flags = link.get("flags", [])
        if "UP" not in flags or "LOOPBACK" in flags:
            continue
        for a in link.get("addr_info", []):
            if a.get("family") == "inet" and a["local"] != "127.0.0.1":
                expected.append(a["local"])
    ours = probe(["local4"])[0].split()
    # The IPv4 loopback record always comes last.
    assert ours[-1] == "127.0.0.1"
    assert sorted(ours[:-1]) == sorted(expected)
