#!/usr/bin/env python3
"""Prints what an inter-process queue's shared segment file holds.

Reads the file on its own (struct and mmap only): the segment header, the block list, the
free bins, then the queue root with its process records, their inboxes, and the durable
queues with their messages. Offsets in the file count from its start, 0 meaning none; every
integer is little-endian. One line per item:

  header mark=<m> top=<t> highest=<bin> user=<offset>
  block <offset> <size> used|free|0x<tag>
  bin <i> <block offset> ...                      (bins that hold blocks)
  process pid=<p> state=<s> type=<t> subtype=<u> name=<n> start=<seconds> init=<hex|->
    msg sender=<p> number=<n> value=<v> payload=<hex|->
  durable name=<n> count=<c>
    msg ...

Usage: ipcdump.py <segment file>
"""
import mmap
import struct
import sys

HEADER = 328
BLOCK_HEADER = 40
TAG_USED = 0xC139569A
TAG_FREE = 0x548A934C
BINS = 18
USER_AREA = 24


class Segment:
    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.limit = self.size // 40

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def i32(self, at):
        return struct.unpack_from("<i", self.data, at)[0]

    def u64(self, at):
        return struct.unpack_from("<Q", self.data, at)[0]

    def i64(self, at):
        return struct.unpack_from("<q", self.data, at)[0]

    def block(self, offset, need):
        """The caller's bytes at `offset` when they belong to a block in use of `need` bytes."""
        if offset < HEADER + BLOCK_HEADER or offset + need > self.size:
            raise ValueError("offset %d outside the segment" % offset)
        head = offset - BLOCK_HEADER
        if self.u32(head + 32) != TAG_USED or self.u32(head + 36) < BLOCK_HEADER + need:
            raise ValueError("offset %d is no block in use of %d bytes" % (offset, need))
        return offset

    def text(self, offset):
        self.block(offset, 1)
        end = self.data.find(b"\0", offset, offset - BLOCK_HEADER + self.u32(offset - 4))
        if end < 0:
            raise ValueError("text at %d has no end" % offset)
        return self.data[offset:end].decode("utf-8")

    def payload(self, offset, length):
        if length == 0:
            return "-"
        self.block(offset, length)
        return self.data[offset:offset + length].hex()

    def chain(self, first):
        """Message offsets from `first` along their next links (offset 32)."""
        steps = 0
        while first:
            steps += 1
            if steps > self.limit:
                raise ValueError("message chain does not end")
            self.block(first, 40)
            yield first
            first = self.u64(first + 32)

    def message_line(self, at):
        sender, number, value = self.i32(at), self.i32(at + 4), self.i32(at + 8)
        payload = self.payload(self.u64(at + 16), self.u32(at + 24))
        return "  msg sender=%d number=%d value=%d payload=%s" % (sender, number, value, payload)


def dump(seg):
    out = []
    out.append("header mark=%d top=%d highest=%d user=%d" % (
        seg.data[0], seg.u32(4), (seg.u64(312) - 24) // 16, seg.u64(320)))
    # Block list: circular through the head at offset 8, address order.
    at, steps = seg.u64(8), 0
    while at != 8:
        steps += 1
        if steps > seg.limit:
            raise ValueError("block list does not end")
        tag, size = seg.u32(at + 32), seg.u32(at + 36)
        name = {TAG_USED: "used", TAG_FREE: "free"}.get(tag, "0x%08x" % tag)
        out.append("block %d %d %s" % (at, size, name))
        at = seg.u64(at)
    # Bins: circular through their heads at 24 + 16 i; links point at a block's offset 16.
    for i in range(BINS):
        head = 24 + 16 * i
        link, members, steps = seg.u64(head), [], 0
        while link != head:
            steps += 1
            if steps > seg.limit:
                raise ValueError("bin %d does not end" % i)
            members.append(str(link - 16))
            link = seg.u64(link)
        if members:
            out.append("bin %d %s" % (i, " ".join(members)))
    root = seg.u64(320)
    # Process records (72 bytes), newest first.
    record, steps = seg.u64(root), 0
    while record:
        steps += 1
        if steps > seg.limit:
            raise ValueError("process list does not end")
        seg.block(record, 72)
        state, ptype, subtype, pid = (seg.i32(record + k) for k in (0, 4, 8, 12))
        name_at = seg.u64(record + 16)
        name = seg.text(name_at) if name_at else ""
        start = seg.i64(record + 24)
        init_at, init_len = seg.u64(record + 48), seg.u32(record + 56)
        init = seg.payload(init_at, init_len) if init_at else "-"
        out.append("process pid=%d state=%d type=%d subtype=%d name=%s start=%d init=%s" % (
            pid, state, ptype, subtype, name, start, init))
        for msg in seg.chain(seg.u64(record + 32)):
            out.append(seg.message_line(msg))
        record = seg.u64(record + 64)
    # Durable queue records (40 bytes).
    durable, steps = seg.u64(root + 16), 0
    while durable:
        steps += 1
        if steps > seg.limit:
            raise ValueError("durable list does not end")
        seg.block(durable, 40)
        name_at = seg.u64(durable)
        out.append("durable name=%s count=%d" % (seg.text(name_at) if name_at else "", seg.i32(durable + 24)))
        for msg in seg.chain(seg.u64(durable + 8)):
            out.append(seg.message_line(msg))
        durable = seg.u64(durable + 32)
    return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as view:
            data = bytes(view)
    try:
        lines = dump(Segment(data))
    except (ValueError, struct.error) as e:
        sys.stderr.write("bad segment: %s\n" % e)
        return 1
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
