"""The message layer against flvmeta, an outside reader of FLV files.

An FLV file after its first 13 bytes is exactly a type-22 composite payload: tag header,
payload, 4-byte back pointer. arflvtool (its path in AR_FLVTOOL) writes FLV files from our
messages and parses FLV bodies as composites; flvmeta checks and dumps the same files.
"""

import json
import os
import shutil
import subprocess

import pytest

TOOL = os.environ.get("AR_FLVTOOL")
FLVMETA = shutil.which("flvmeta")
# Both are required: the tool is built by the project, flvmeta installed by tools/bootstrap.
assert TOOL, "AR_FLVTOOL names the tool executable"
assert FLVMETA, "flvmeta is not installed (tools/bootstrap installs it)"

# Our sound-format names against flvmeta's (key: the format nibble).
SOUND_FORMATS = {
    0x00: ("kSndCompressNone", "Linear PCM, platform endian"),
    0x10: ("kSndCompressADPCM", "ADPCM"),
    0x20: ("kSndCompressMP3", "MP3"),
    0x30: ("kSndCompressNoneI", "Linear PCM, little-endian"),
    0x40: ("kSndCompressNelly16", "Nellymoser 16-kHz mono"),
    0x50: ("kSndCompressNelly8", "Nellymoser 8-kHz mono"),
    0x60: ("kSndCompressNelly", "Nellymoser"),
    0x70: ("kSndCompressG711A", "G.711 A-law logarithmic PCM"),
    0x80: ("kSndCompressG711U", "G.711 mu-law logarithmic PCM"),
    0xB0: ("kSndCompressSpeex", "Speex"),
}
RATES = {0: "5.5", 1: "11", 2: "22", 3: "44"}
RATES_INV = {v: k for k, v in RATES.items()}
OUR_RATES = {0: "5K", 1: "11K", 2: "22K", 3: "44K"}
VIDEO_CODECS = {2: ("kVideoCodecSorenson", "Sorenson H.263"), 4: ("kVideoCodecVP6", "On2 VP6"),
                7: ("kVideoCodecH264", "AVC")}
KEY_FRAMES = {"keyframe", "seekable frame"}

AUDIO_BYTES = [0x02, 0x0F, 0x1D, 0x2F, 0x36, 0x4A, 0x52, 0x66, 0x76, 0x86, 0xB6, 0x2C, 0x21]


def tag_lines():
    """Audio tags over the byte-0 table, video tags of frame kinds 1-3 with codecs 2, 4, 7,
    in rising time, the last one above 2^24 ms."""
    lines = []
    t = 0
    for b in AUDIO_BYTES:
        lines.append(f"8 {b:#x} {t} {8 + t % 5}")
        t += 7
    for frame in (1, 2, 3):
        for codec in (2, 4, 7):
            lines.append(f"9 {frame << 4 | codec:#x} {t} {20 + codec}")
            t += 40
    lines.append(f"9 {0x17:#x} {(1 << 24) + 16} 30")
    return lines


def run(args, stdin=None):
    out = subprocess.run(args, input=stdin, capture_output=True, check=True, timeout=60)
    return out.stdout.decode()


def write_flv(path):
    out = run([TOOL, "write", str(path)], "".join(line + "\n" for line in tag_lines()).encode())
    return [json.loads(line) for line in out.splitlines()]


def dump(path):
    return json.loads(run([FLVMETA, "--full-dump", "--json", str(path)]))["tags"]


def test_written_tags_agree_with_flvmeta(tmp_path):
    path = tmp_path / "ours.flv"
    ours = write_flv(path)
    check = subprocess.run([FLVMETA, "--check", "--quiet", str(path)], timeout=60)
    assert check.returncode == 0
    theirs = dump(path)
    assert len(theirs) == len(ours) == len(tag_lines())
    assert any(tag["timestamp"] > 1 << 24 for tag in theirs)
    for mine, tag in zip(ours, theirs):
        assert tag["type"] == {8: "audio", 9: "video"}[mine["type"]]
        assert tag["dataSize"] == mine["size"]
        assert tag["timestamp"] == mine["timestamp"]
        assert tag["offset"] == mine["offset"]
        words = mine["describe"].split(" ")
        if mine["type"] == 8:
            audio = tag["audioData"]
            name, flvmeta_name = SOUND_FORMATS[mine["codec"]]
            assert audio["format"] == flvmeta_name
            # describe ends with the sound format and the rate/size/channels names.
            assert words[-2] == name
            rate = words[-1]
            assert rate.startswith("kSnd")
            assert rate == "kSnd" + OUR_RATES[RATES_INV[audio["rate"]]] + audio["size"] + audio["type"].capitalize()
        else:
            video = tag["videoData"]
            name, flvmeta_name = VIDEO_CODECS[mine["codec"]]
            assert video["codecID"] == flvmeta_name
            assert words[-1] == name
            assert mine["keyframe"] == (video["frameType"] in KEY_FRAMES)
            assert mine["disposable"] == (video["frameType"] == "disposable inter frame")


def test_the_body_of_a_rewritten_file_parses_as_a_composite(tmp_path):
    ours = tmp_path / "ours.flv"
    write_flv(ours)
    updated = tmp_path / "updated.flv"
    run([FLVMETA, "--update", str(ours), str(updated)])
    theirs = dump(updated)
    assert any(tag["type"] == "scriptData" for tag in theirs)  # flvmeta added its metadata

    lines = run([TOOL, "parse", str(updated)]).splitlines()
    records = [json.loads(line) for line in lines[:-1]]
    summary = json.loads(lines[-1])
    assert len(records) == len(theirs)
    types = {"audio": 8, "video": 9, "scriptData": 18}
    counts = [0] * 24
    for record, tag in zip(records, theirs):
        assert record["offset"] == tag["offset"] - 13
        assert record["type"] == types[tag["type"]]
        assert record["size"] == tag["dataSize"]
        assert record["timestamp"] == tag["timestamp"]
        assert record["time"] == tag["timestamp"]  # the file starts at time 0
        counts[types[tag["type"]]] += 1
    assert summary["counters"] == counts
