#!/usr/bin/env python3
"""Writes the ambiguous jars of this directory (see README.md). Deterministic: run it from
anywhere, it writes next to itself, and the same bytes come out every time."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = b"META-INF/MANIFEST.MF"
LOC, CEN, END = 0x04034B50, 0x02014B50, 0x06054B50
ZIP64_END, ZIP64_LOCATOR = 0x06064B50, 0x07064B50


def manifest(main_class):
    return ("Manifest-Version: 1.0\r\nMain-Class: %s\r\n" % main_class).encode()


class Entry:
    """One entry: the central directory's view and, where a fixture wants it to differ, the
    local header's (name, method, flags, extra field). Data is stored as given."""

    def __init__(self, name, data, local_name=None, method=0, local_method=None,
                 flags=0, local_flags=None, extra=b"", local_extra=b"", sizes=None):
        self.name, self.data = name, data
        self.local_name = name if local_name is None else local_name
        self.method = method
        self.local_method = method if local_method is None else local_method
        self.flags = flags
        self.local_flags = flags if local_flags is None else local_flags
        self.extra, self.local_extra = extra, local_extra
        # (compressed, uncompressed) as the headers declare them.
        self.sizes = sizes or (len(data), len(data))
        self.crc = zlib.crc32(data)
        self.offset = None


def local_header(e):
    csize, usize = e.sizes
    return struct.pack("<IHHHHHIIIHH", LOC, 20, e.local_flags, e.local_method, 0, 0x21, e.crc,
                       csize, usize, len(e.local_name), len(e.local_extra)) + \
        e.local_name + e.local_extra


def central_header(e, offset):
    csize, usize = e.sizes
    return struct.pack("<IHHHHHHIIIHHHHHII", CEN, 0x0314, 20, e.flags, e.method, 0, 0x21,
                       e.crc, csize, usize, len(e.name), len(e.extra), 0, 0, 0,
                       0o100644 << 16, offset) + e.name + e.extra


def end_record(count, size, offset, comment=b"", comment_length=None):
    if comment_length is None:
        comment_length = len(comment)
    return struct.pack("<IHHHHIIH", END, 0, 0, count, count, size, offset,
                       comment_length) + comment


def locals_of(entries, start=0):
    out = b""
    for e in entries:
        e.offset = start + len(out)
        out += local_header(e) + e.data
    return out


def archive(entries, order=None, prefix=b""):
    """Local headers in list order, the central directory in `order` (indices), offsets
    counted from the archive's start, after `prefix`."""
    body = locals_of(entries)
    central = b"".join(central_header(entries[i], entries[i].offset)
                       for i in (order or range(len(entries))))
    return prefix + body + central + end_record(len(entries), len(central), len(body))


def unicode_path(name, new_name):
    data = struct.pack("<BI", 1, zlib.crc32(name)) + new_name
    return struct.pack("<HH", 0x7075, len(data)) + data


def fake_end_record():
    """Java's end record (with a comment that runs to the end of the file) lists the manifest
    naming fixture.Real. The comment holds a second directory and end record, the last
    signature in the file, which libarchive takes: its comment length does not reach the end
    and the archive start it implies holds no local header, so Java passes over it."""
    real = Entry(MANIFEST, manifest("fixture.Real"))
    evil = Entry(MANIFEST, manifest("fixture.Evil"))
    body = locals_of([real, evil])
    central_a = central_header(real, real.offset)
    a_position = len(body) + len(central_a)
    # The second directory starts right after end record A and its 22 fixed bytes. Its
    # offset puts the archive's start at byte 1 of the file (no local header there).
    b_start = a_position + 22
    central_b = central_header(evil, evil.offset - 1)
    end_b = end_record(1, len(central_b), b_start - 1, comment_length=7)
    comment = central_b + end_b
    end_a = end_record(1, len(central_a), len(body), comment)
    return body + central_a + end_a


def zip64_disagrees():
    """The end record lists the manifest naming fixture.Real. A ZIP64 locator before it leads
    to a ZIP64 end record of another directory, listing one naming fixture.Evil: Java takes
    ZIP64 values only where they agree with the end record, libarchive whenever they are
    there."""
    real = Entry(MANIFEST, manifest("fixture.Real"))
    evil = Entry(MANIFEST, manifest("fixture.Evil"))
    body = locals_of([real, evil])
    central_a = central_header(real, real.offset)
    central_b = central_header(evil, evil.offset)
    b_offset = len(body)
    a_offset = b_offset + len(central_b)
    record_position = a_offset + len(central_a)
    zip64_record = struct.pack("<IQHHIIQQQQ", ZIP64_END, 44, 45, 45, 0, 0, 1, 1,
                               len(central_b), b_offset)
    locator = struct.pack("<IIQI", ZIP64_LOCATOR, 0, record_position, 1)
    return (body + central_b + central_a + zip64_record + locator +
            end_record(1, len(central_a), a_offset))


def deflated(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def method_differs():
    """The central directory says stored, the local header deflated: Java reads the raw
    deflate bytes as the manifest, libarchive inflates them to one naming fixture.Inflated."""
    text = manifest("fixture.Inflated")
    packed = deflated(text)
    e = Entry(MANIFEST, packed, method=0, local_method=8)
    e.crc = zlib.crc32(text)
    e.sizes = (len(packed), len(text))
    return archive([e])


def zip64(offset_in_extra):
    """A ZIP64 archive: the directory in a ZIP64 end record that a locator names, all ones in
    the end record; with `offset_in_extra` the entry's offset too is all ones in the central
    header, and in its ZIP64 extra field."""
    e = Entry(MANIFEST, manifest("fixture.Zip64"))
    body = locals_of([e])
    if offset_in_extra:
        e.extra = struct.pack("<HHQ", 0x0001, 8, e.offset)
    central = central_header(e, 0xFFFFFFFF if offset_in_extra else e.offset)
    record_position = len(body) + len(central)
    zip64_record = struct.pack("<IQHHIIQQQQ", ZIP64_END, 44, 45, 45, 0, 0, 1, 1, len(central),
                               len(body))
    locator = struct.pack("<IIQI", ZIP64_LOCATOR, 0, record_position, 1)
    end = struct.pack("<IHHHHIIH", END, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return body + central + zip64_record + locator + end


def shared_local_header():
    """Two central entries, the manifest and a.txt, for the one local header (the
    manifest's)."""
    e = Entry(MANIFEST, manifest("fixture.Shared"))
    body = locals_of([e])
    other = Entry(b"a.txt", e.data)
    other.crc = e.crc
    central = central_header(e, e.offset) + central_header(other, e.offset)
    return body + central + end_record(2, len(central), len(body))


def entry_count_disagrees():
    """The end record counts two entries, the central directory holds one."""
    e = Entry(MANIFEST, manifest("fixture.Counted"))
    body = locals_of([e])
    central = central_header(e, e.offset)
    return body + central + end_record(2, len(central), len(body))


FIXTURES = {
    "plain.jar": lambda: archive([Entry(b"META-INF/", b""),
                                  Entry(MANIFEST, manifest("fixture.Plain"))]),
    "prefixed.jar": lambda: archive([Entry(MANIFEST, manifest("fixture.Prefixed"))],
                                    prefix=b"#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n"),
    "directory-order.jar": lambda: archive([Entry(b"a.txt", b"a"),
                                            Entry(MANIFEST, manifest("fixture.Ordered")),
                                            Entry(b"c.txt", b"c")], order=[2, 1, 0]),
    "other-entries-ambiguous.jar": lambda: archive([
        Entry(MANIFEST, manifest("fixture.Plain")),
        Entry(b"a.txt", b"first"), Entry(b"a.txt", b"second"),
        Entry(b"b.txt", b"b", local_name=b"x.txt")]),
    "duplicate-manifest.jar": lambda: archive([Entry(MANIFEST, manifest("fixture.First")),
                                               Entry(MANIFEST, manifest("fixture.Second"))]),
    "manifest-letter-case.jar": lambda: archive([
        Entry(MANIFEST, manifest("fixture.Upper")),
        Entry(b"meta-inf/manifest.mf", manifest("fixture.Lower"))]),
    "local-name-differs.jar": lambda: archive([
        Entry(MANIFEST, manifest("fixture.Central"), local_name=b"META-INF/MANIFEST.MX")]),
    "local-name-shorter.jar": lambda: archive([
        Entry(MANIFEST, manifest("fixture.Central"), local_name=b"X")]),
    "local-name-is-manifest.jar": lambda: archive([
        Entry(b"X", manifest("fixture.Local"), local_name=MANIFEST)]),
    "unicode-path-renames.jar": lambda: archive([
        Entry(b"junk.txt", manifest("fixture.Renamed"),
              extra=unicode_path(b"junk.txt", MANIFEST),
              local_extra=unicode_path(b"junk.txt", MANIFEST))]),
    "unicode-path-before-manifest.jar": lambda: archive([
        Entry(b"junk.txt", manifest("fixture.Renamed"),
              extra=unicode_path(b"junk.txt", MANIFEST),
              local_extra=unicode_path(b"junk.txt", MANIFEST)),
        Entry(MANIFEST, manifest("fixture.Real"))]),
    "method-differs.jar": method_differs,
    "fake-end-record.jar": fake_end_record,
    "zip64-disagrees.jar": zip64_disagrees,
    "zip64.jar": lambda: zip64(False),
    "zip64-offset-in-extra.jar": lambda: zip64(True),
    "shared-local-header.jar": shared_local_header,
    "encryption-differs.jar": lambda: archive([
        Entry(MANIFEST, manifest("fixture.Plain"), flags=1, local_flags=0)]),
    "entry-count-disagrees.jar": entry_count_disagrees,
}

if __name__ == "__main__":
    for name, make in FIXTURES.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(make())
