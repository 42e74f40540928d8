"""What the tool's tests share: running tessim as a person would, and making archives with the
third-party tools and with Python's zipfile, including hostile ones."""

import os
import struct
import subprocess
import zipfile

TOOL = os.environ.get("TESSIM_TOOL", "tessim")
# How the tool is started when not as TOOL itself: a loader and the tool (wine and tessim.exe).
TOOL_COMMAND = None


def tool_environment(extra=None):
    """A clean environment: UTC, a UTF-8 locale, and none of the tool's own variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSIM_")}
    env["TZ"] = "UTC"
    env["LC_ALL"] = "C.UTF-8"
    env["TESSIM_TOOL"] = TOOL
    if extra:
        env.update(extra)
    return env


def run_tool(args, cwd, env=None, stdin=subprocess.DEVNULL, timeout=600):
    """Runs tessim with `args`; returns (exit status, stdout bytes, stderr bytes)."""
    result = subprocess.run((TOOL_COMMAND or [TOOL]) + list(args), cwd=cwd, env=tool_environment(env),
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def run(args, cwd, check=True, env=None):
    """Runs a third-party command; returns its CompletedProcess."""
    result = subprocess.run(list(args), cwd=cwd, env=tool_environment(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (
            " ".join(args), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


def pseudo_random(count, seed):
    """Deterministic bytes that do not compress."""
    out = bytearray()
    state = seed & 0xFFFFFFFF or 1
    while len(out) < count:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<I", state ^ (state >> 7))
    return bytes(out[:count])


def locate_entry(data, name):
    """Offsets of the central directory record and the local header of entry `name`."""
    name = name.encode()
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            raise KeyError(name)
        name_length = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_length] == name:
            local = struct.unpack_from("<I", data, pos + 42)[0]
            return pos, local
        pos += 4


def patch_entry(path, name, size=None, crc=None, dos_date=None, dos_time=None):
    """Rewrites fields of entry `name` in both its central record and its local header, the way
    a hostile or damaged archive would carry them."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    central, local = locate_entry(data, name)
    # Both records hold time, date, CRC, compressed and uncompressed size in this order, from
    # offset 12 of the central record and offset 10 of the local header.
    for header in (central + 12, local + 10):
        if dos_time is not None:
            struct.pack_into("<H", data, header, dos_time)
        if dos_date is not None:
            struct.pack_into("<H", data, header + 2, dos_date)
        if crc is not None:
            struct.pack_into("<I", data, header + 4, crc)
        if size is not None:
            struct.pack_into("<I", data, header + 12, size)
    with open(path, "wb") as f:
        f.write(data)


def write_zip(path, entries, compression=zipfile.ZIP_DEFLATED):
    """An archive made by Python's zipfile: `entries` is a list of (name, bytes) or
    (name, bytes, date_time) or ZipInfo-with-bytes pairs."""
    with zipfile.ZipFile(path, "w", compression) as archive:
        for entry in entries:
            if isinstance(entry[0], zipfile.ZipInfo):
                archive.writestr(entry[0], entry[1])
                continue
            name, data = entry[0], entry[1]
            info = zipfile.ZipInfo(name, entry[2] if len(entry) > 2 else (2024, 3, 5, 14, 7, 8))
            info.compress_type = compression
            archive.writestr(info, data)


def symlink_entry(name, target):
    """A ZipInfo that Unix tools extract as a symbolic link to `target`."""
    info = zipfile.ZipInfo(name, (2024, 3, 5, 14, 7, 8))
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info, target.encode()


def replace_paths(text, directory):
    """Output with the case directory written as $DIR (also inside file: URIs, and as a Windows
    program under Wine names it: Z:\\dir, Z:/dir, file:///Z:/dir)."""
    text = text.replace("file:///Z:" + directory, "file://$DIR").replace("Z:" + directory.replace("/", "\\"), "$DIR")
    text = text.replace("Z:" + directory, "$DIR")
    return text.replace("file://" + directory, "file://$DIR").replace(directory, "$DIR")


def stored_entries(path):
    """Each entry of the archive as it is stored, by name: method, flags, CRC, sizes, DOS time,
    attributes, comment and the stored (compressed, encrypted) bytes themselves; what a copy of
    the entry into another archive must keep byte for byte."""
    with open(path, "rb") as f:
        data = f.read()
    entries = {}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
            start = info.header_offset + 30 + name_length + extra_length
            entries[info.filename] = (info.compress_type, info.flag_bits, info.CRC, info.compress_size,
                                      info.file_size, info.date_time, info.external_attr, info.comment,
                                      data[start:start + info.compress_size])
    return entries
