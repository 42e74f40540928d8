#!/usr/bin/env python3
"""Writes hostile ZIP archives, byte by byte, into a directory.

    make_hostile.py OUTDIR [CASE ...] [--overlaps N] [--entries N]

No tool makes these on purpose, so they are built here from the format's records: entries that
claim 2^63 bytes (and 2^64 - 1), overlapping entries, a central directory that points at itself,
a million tiny entries, a name of 65 535 bytes, Zip64 records and offsets that point past the
end, and a nested deflate bomb of about 42 KB (zip in zip, deflate in deflate). Without
CASE every case is written. Each case's file is OUTDIR/CASE.zip.
"""

import argparse
import os
import struct
import sys
import zlib

LOCAL = 0x04034B50
CENTRAL = 0x02014B50
END = 0x06054B50
ZIP64_END = 0x06064B50
ZIP64_LOCATOR = 0x07064B50
STORED, DEFLATED = 0, 8
UTF8 = 0x800
DOS_TIME, DOS_DATE = 0x6000, 0x52CE  # 2021-06-14 12:00:00


def deflate(data, level=9):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def zip64_extra(*values):
    body = b''.join(struct.pack('<Q', v) for v in values)
    return struct.pack('<HH', 1, len(body)) + body


def local_header(name, method, crc, csize, usize, extra=b'', flags=UTF8, version=20):
    return struct.pack('<IHHHHHIIIHH', LOCAL, version, flags, method, DOS_TIME, DOS_DATE, crc,
                       csize, usize, len(name), len(extra)) + name + extra


def central_header(name, method, crc, csize, usize, offset, extra=b'', flags=UTF8, version=20):
    return struct.pack('<IHHHHHHIIIHHHHHII', CENTRAL, version, version, flags, method, DOS_TIME,
                       DOS_DATE, crc, csize, usize, len(name), len(extra), 0, 0, 0, 0,
                       offset) + name + extra


def end_record(count, size, offset):
    return struct.pack('<IHHHHIIH', END, 0, 0, count, count, size, offset, 0)


def zip64_end(count, size, offset):
    return struct.pack('<IQHHIIQQQQ', ZIP64_END, 44, 45, 45, 0, 0, count, count, size, offset)


def zip64_locator(end_offset):
    return struct.pack('<IIQI', ZIP64_LOCATOR, 0, end_offset, 1)


def simple_zip(entries):
    """entries: (name bytes, method, stored bytes, crc, uncompressed size)."""
    out = bytearray()
    directory = bytearray()
    for name, method, data, crc, usize in entries:
        offset = len(out)
        out += local_header(name, method, crc, len(data), usize) + data
        directory += central_header(name, method, crc, len(data), usize, offset)
    return bytes(out + directory + end_record(len(entries), len(directory), len(out)))


def huge_size(claimed):
    """A stored and a deflated entry whose Zip64 fields claim `claimed` uncompressed bytes."""
    def build():
        stored = b'stored bytes ' * 8
        deflated = deflate(bytes(1 << 20))
        out = bytearray()
        directory = bytearray()
        for name, method, data, crc in ((b'huge-stored', STORED, stored, zlib.crc32(stored)),
                                        (b'huge-deflated', DEFLATED, deflated, zlib.crc32(bytes(1 << 20)))):
            compressed = claimed if method == STORED else len(data)
            offset = len(out)
            out += local_header(name, method, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                                zip64_extra(claimed, compressed), version=45) + data
            directory += central_header(name, method, crc, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                        zip64_extra(claimed, compressed, offset), version=45)
        end_at = len(out) + len(directory)
        return bytes(out + directory + zip64_end(2, len(directory), len(out)) + zip64_locator(end_at)
                     + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF))
    return build


def overlapping(count):
    """`count` central entries that all share one local header and its 1 MiB of deflated data.
    The names have one length, which is all that minizip compares with the local header."""
    def build():
        data = bytes(1 << 20)
        packed = deflate(data)
        crc = zlib.crc32(data)
        out = local_header(b'o%07d' % 0, DEFLATED, crc, len(packed), len(data)) + packed
        directory = b''.join(central_header(b'o%07d' % i, DEFLATED, crc, len(packed), len(data), 0)
                             for i in range(count))
        return out + directory + zip64_end(count, len(directory), len(out)) \
            + zip64_locator(len(out) + len(directory)) + end_record(0xFFFF, len(directory), len(out))
    return build


def directory_loop():
    """A Zip64 end record that claims 2^64 - 1 entries in a central directory that starts at
    that end record itself; the one real central record before it is left out."""
    out = local_header(b'a', STORED, zlib.crc32(b'aaaa'), 4, 4) + b'aaaa'
    directory = central_header(b'a', STORED, zlib.crc32(b'aaaa'), 4, 4, 0)
    end_at = len(out) + len(directory)
    return out + directory + zip64_end(0xFFFFFFFFFFFFFFFF, 0, end_at) + zip64_locator(end_at) \
        + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)


def many_entries(count):
    """`count` empty stored entries, each with a name of its own (of one length) and a local
    header of its own."""
    def build():
        header_size = len(local_header(b'%06x' % 0, STORED, 0, 0, 0))
        out = b''.join(local_header(b'%06x' % i, STORED, 0, 0, 0) for i in range(count))
        directory = b''.join(central_header(b'%06x' % i, STORED, 0, 0, 0, i * header_size)
                             for i in range(count))
        end_at = len(out) + len(directory)
        return out + directory + zip64_end(count, len(directory), len(out)) + zip64_locator(end_at) \
            + end_record(0xFFFF, len(directory), len(out))
    return build


def long_name():
    """One entry whose name has the greatest length, 65 535 bytes, climbing out with '../'."""
    name = (b'../' * 21845)[:65535]
    return simple_zip([(name, STORED, b'long', zlib.crc32(b'long'), 4)])


def zip64_past_end():
    """A Zip64 locator whose end record lies far past the end of the file."""
    base = simple_zip([(b'a', STORED, b'aaaa', zlib.crc32(b'aaaa'), 4)])
    cut = base.rindex(struct.pack('<I', END))
    return base[:cut] + zip64_locator(1 << 62) + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)


def zip64_offsets_past_end():
    """A Zip64 end record that is there, but whose directory, and whose entry's data, lie
    past the end of the file."""
    out = local_header(b'a', STORED, zlib.crc32(b'aaaa'), 4, 4) + b'aaaa'
    directory = central_header(b'a', STORED, zlib.crc32(b'aaaa'), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                               zip64_extra(4, 4, 1 << 40), version=45)
    end_at = len(out) + len(directory)
    good = out + directory + zip64_end(1, len(directory), len(out)) + zip64_locator(end_at) \
        + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    return good


def zip64_directory_past_end():
    out = local_header(b'a', STORED, zlib.crc32(b'aaaa'), 4, 4) + b'aaaa'
    end_at = len(out)
    return out + zip64_end(1, 46 + 1, 1 << 50) + zip64_locator(end_at) \
        + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)


def zeros_deflated(size):
    """The raw deflate data and CRC of `size` zero bytes, built from one independently
    compressed piece repeated (a full flush makes each piece start afresh)."""
    piece = 16 << 20
    zeros = bytes(piece)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(size, piece)
    crc = 0
    for _ in range(whole):
        crc = zlib.crc32(zeros, crc)
    tail = zlib.compressobj(9, zlib.DEFLATED, -15)
    last = tail.compress(bytes(rest)) + tail.flush()
    crc = zlib.crc32(bytes(rest), crc)
    return block * whole + last, crc


def nested_bomb():
    """About 42 KB of zip inside a zip, deflate inside deflate: the outer archive holds one
    deflated archive, which holds 6 deflated entries of 4 294 967 295 zero bytes each
    (25.8 GB in all). The reader opens one level at a time; every level's work is bounded by
    the sizes that level states."""
    size = 0xFFFFFFFF
    packed, crc = zeros_deflated(size)
    inner = simple_zip([(b'%x.dat' % i, DEFLATED, packed, crc, size) for i in range(6)])
    return simple_zip([(b'inner.zip', DEFLATED, deflate(inner), zlib.crc32(inner), len(inner))])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('outdir')
    parser.add_argument('cases', nargs='*')
    parser.add_argument('--overlaps', type=int, default=1000)
    parser.add_argument('--entries', type=int, default=1000000)
    args = parser.parse_args()
    cases = {
        'claims-2p63': huge_size((1 << 63) - 1),
        'claims-2p64': huge_size((1 << 64) - 1),
        'overlapping': overlapping(args.overlaps),
        'directory-loop': directory_loop,
        'million-entries': many_entries(args.entries),
        'long-name': long_name,
        'zip64-locator-past-end': zip64_past_end,
        'zip64-offsets-past-end': zip64_offsets_past_end,
        'zip64-directory-past-end': zip64_directory_past_end,
        'nested-bomb': nested_bomb,
    }
    chosen = args.cases or list(cases)
    os.makedirs(args.outdir, exist_ok=True)
    for case in chosen:
        if case not in cases:
            sys.exit('unknown case %s; known: %s' % (case, ' '.join(cases)))
        with open(os.path.join(args.outdir, case + '.zip'), 'wb') as out:
            out.write(cases[case]())


if __name__ == '__main__':
    main()
