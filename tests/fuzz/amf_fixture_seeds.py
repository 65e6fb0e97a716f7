#!/usr/bin/python3
"""Writes the AMF byte fixtures (tests/fixtures/amf/*.amf) as seeds of AmfCommand_fuzz.

Each fixture becomes two inputs: a data message (type 18) read quietly and one read with the
throw flag. Usage, from the source root:
    tests/fuzz/amf_fixture_seeds.py build/fuzz/corpus/AmfCommand_fuzz
    build/fuzz/AmfCommand_fuzz build/fuzz/corpus/AmfCommand_fuzz tests/fuzz/corpus/AmfCommand_fuzz
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUIET_DATA, THROWING_DATA = 0x02, 0x06  # the target's first byte: type 18, throw flag off / on


def fixture_bytes(path):
    out = bytearray()
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("value ") or line == "reencode":
            continue
        for token in line.split("#", 1)[0].split():
            byte, _, count = token.partition("*")
            out += bytes([int(byte, 16)]) * (int(count) if count else 1)
    return bytes(out)


def main():
    target = pathlib.Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    fixtures = sorted((ROOT / "tests" / "fixtures" / "amf").glob("*.amf"))
    for path in fixtures:
        data = fixture_bytes(path)
        (target / (path.stem + ".quiet")).write_bytes(bytes([QUIET_DATA]) + data)
        (target / (path.stem + ".throw")).write_bytes(bytes([THROWING_DATA]) + data)
    print("%d seeds in %s" % (2 * len(fixtures), target))


if __name__ == "__main__":
    main()
