#!/usr/bin/env python3
"""Round trips of a real directory tree (a copy of the system's linux/ header directory plus
awkward names and larger files) between tessim and Info-ZIP zip/unzip, Python's zipfile,
7-Zip and bsdtar: every byte comes back, and every file time to the DOS 2-second step."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run, run_tool  # noqa: E402

SOURCE_TREE = "/usr/include/linux"


def tree_contents(root):
    """{relative path: 'dir' or the file's path} for everything below root."""
    contents = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            contents[os.path.relpath(os.path.join(directory, name), root)] = "dir"
        for name in files:
            path = os.path.join(directory, name)
            contents[os.path.relpath(path, root)] = path
    return contents


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-interop-")
        cls.source = os.path.join(cls.work, "src")
        cls.tree = os.path.join(cls.source, "linux")
        shutil.copytree(SOURCE_TREE, cls.tree, symlinks=False)
        extra = os.path.join(cls.tree, "tessim-extra")
        os.makedirs(os.path.join(extra, "nested", "deeper"))
        files = {
            "Grüße ✓.txt": "non-ASCII name\n".encode(),
            "spaces & 'quotes' (1).txt": b"quoted\n",
            "percent%20hash#question?.txt": b"URI characters stay part of the name\n",
            "empty": b"",
            "nested/deeper/random.bin": toolcase.pseudo_random(3 * 1024 * 1024 + 5, 11),
            "nested/text.txt": b"".join(b"line %d of compressible text\n" % i for i in range(40000)),
        }
        for name, data in files.items():
            with open(os.path.join(extra, name), "wb") as f:
                f.write(data)
        # Deterministic times with odd seconds and fractions, set bottom-up so that directory
        # times stay as set.
        paths = sorted(tree_contents(cls.tree), key=lambda p: (-p.count("/"), p))
        for index, path in enumerate(paths):
            seconds = 1600000000 + 7919 * index + (index % 3)
            os.utime(os.path.join(cls.tree, path), ns=(seconds * 10**9, seconds * 10**9 + (index % 7) * 10**8))
        os.utime(cls.tree, (1600000000, 1600000000))
        cls.expected = tree_contents(cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=self.work)

    def path(self, *names):
        return os.path.join(self.directory, *names)

    def tool(self, *args, status=0):
        code, stdout, stderr = run_tool(args, self.directory)
        self.assertEqual(code, status, "tessim %s:\n%s%s" % (" ".join(args), stdout.decode(errors="replace"),
                                                              stderr.decode(errors="replace")))
        return stdout.decode()

    def assertSameTree(self, extracted, times):
        """`extracted` holds the tree byte for byte. `times` is 'exact' where both sides keep the
        time to the second (tessim writes the extended timestamp, and every extractor here reads
        it), 'near' where the maker's or the extractor's time may be the DOS one, rounded either
        way to an even second within 2 s."""
        self.assertEqual(set(tree_contents(extracted)), set(self.expected))
        for relative, original in self.expected.items():
            copy = os.path.join(extracted, relative)
            if original == "dir":
                self.assertTrue(os.path.isdir(copy), relative)
                continue
            with open(original, "rb") as a, open(copy, "rb") as b:
                self.assertTrue(a.read() == b.read(), "%s differs" % relative)
            source_time = os.stat(original).st_mtime
            copy_time = os.stat(copy).st_mtime
            if times == "exact":
                self.assertEqual(copy_time, int(source_time), relative)
            else:
                self.assertLess(abs(copy_time - source_time), 2, relative)

    def expected_names(self):
        """The entries' relative paths as the reader reports them."""
        return {"linux/" + relative for relative in self.expected} | {"linux"}

    def create(self, *options):
        archive = self.path("tessim.zip")
        code, stdout, stderr = run_tool(["create", *options, archive, "linux"], self.source)
        self.assertEqual(code, 0, stderr.decode(errors="replace"))
        return archive

    def test_tessim_archive_is_read_by_every_tool(self):
        archive = self.create()

        self.assertIn(b"No errors detected", run(["unzip", "-tq", archive], self.directory).stdout)
        run(["unzip", "-q", archive, "-d", self.path("unzip")], self.directory)
        self.assertSameTree(self.path("unzip", "linux"), "exact")

        run(["7zz", "t", archive], self.directory)
        run(["7zz", "x", "-o" + self.path("7z"), archive], self.directory)
        self.assertSameTree(self.path("7z", "linux"), "exact")

        os.makedirs(self.path("bsdtar"))
        run(["bsdtar", "-xf", archive, "-C", self.path("bsdtar")], self.directory)
        self.assertSameTree(self.path("bsdtar", "linux"), "exact")

        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            names = {info.filename.rstrip("/") for info in z.infolist()}
            self.assertEqual(names, self.expected_names())
            info = z.getinfo("linux/tessim-extra/Grüße ✓.txt")
            self.assertTrue(info.flag_bits & 0x800, "UTF-8 flag")
            self.assertEqual(info.date_time[5] % 2, 0)
            with open(os.path.join(self.tree, "tessim-extra", "nested", "deeper", "random.bin"), "rb") as f:
                self.assertEqual(z.read("linux/tessim-extra/nested/deeper/random.bin"), f.read())

        self.tool("extract", "-d", self.path("tessim"), archive)
        self.assertSameTree(self.path("tessim", "linux"), "exact")
        self.assertEqual(os.stat(self.path("tessim", "linux")).st_mtime, 1600000000)

    def test_streamed_archives_are_read_by_every_tool(self):
        # Entries in the data-descriptor form: the traditionally encrypted ones of an archive in a
        # file, and every entry of one written to a pipe (create -). Each is read whole by the
        # tools that have its encryption, bsdtar also from a pipe, where it has the local headers
        # and descriptors alone.
        password_file = self.path("password")
        with open(password_file, "w") as f:
            f.write("Tr0ub4dor\n")
        for encryption in ("none", "zipcrypto", "aes256"):
            for sink in ("file", "pipe"):
                with self.subTest(encryption=encryption, sink=sink):
                    archive = self.path("%s-%s.zip" % (encryption, sink))
                    options = [] if encryption == "none" else ["--password-file", password_file, "--encryption", encryption]
                    if sink == "file":
                        code, _, stderr = run_tool(["create", *options, archive, "linux"], self.source)
                    else:
                        # Standard output is a pipe here, which the archive comes through.
                        code, written, stderr = run_tool(["create", *options, "-", "linux"], self.source)
                        with open(archive, "wb") as out:
                            out.write(written)
                    self.assertEqual(code, 0, stderr.decode(errors="replace"))
                    secret = [] if encryption == "none" else ["Tr0ub4dor"]
                    self.assertIn(b"Everything is Ok",
                                  run(["7zz", "t"] + ["-p" + p for p in secret] + [archive], self.directory).stdout)
                    if encryption != "aes256":
                        # Info-ZIP unzip and Python's zipfile have no AES.
                        self.assertIn(b"No errors detected",
                                      run(["unzip", "-tq"] + ["-P" + p for p in secret] + [archive], self.directory).stdout)
                        with zipfile.ZipFile(archive) as z:
                            if secret:
                                z.setpassword(secret[0].encode())
                            # Python decrypts slowly: all of a plain archive, one entry of an
                            # encrypted one.
                            if not secret:
                                self.assertIsNone(z.testzip())
                            self.assertEqual(z.read("linux/tessim-extra/spaces & 'quotes' (1).txt"), b"quoted\n")
                    extracted = self.path("bsdtar-%s-%s" % (encryption, sink))
                    os.makedirs(extracted)
                    with open(archive, "rb") as stream:
                        subprocess.run(["bsdtar", "-xf", "-", "-C", extracted]
                                       + ["--passphrase=" + p for p in secret], stdin=stream, check=True,
                                       env=toolcase.tool_environment(None))
                    self.assertSameTree(os.path.join(extracted, "linux"), "exact")
                    self.tool("test", "-q", *(["--password-file", password_file] if secret else []), archive)

    def test_other_tools_archives_are_read_by_tessim(self):
        makers = {
            "infozip": lambda out: run(["zip", "-q", "-r", out, "linux"], self.source),
            "7zip": lambda out: run(["7zz", "a", "-tzip", out, "linux"], self.source),
            "bsdtar": lambda out: run(["bsdtar", "--format", "zip", "-cf", out, "linux"], self.source),
            "python": self.make_with_python,
        }
        for maker, make in makers.items():
            with self.subTest(maker=maker):
                archive = self.path(maker + ".zip")
                make(archive)
                report = self.tool("test", archive)
                self.assertRegex(report, r"^No errors in '.*': %d entries" % (len(self.expected) + 1))

                listed = [json.loads(line) for line in self.tool("list", "--json", archive).splitlines()]
                self.assertEqual({entry["name"] for entry in listed}, self.expected_names())
                for entry in listed:
                    original = self.expected.get(entry["name"][len("linux/"):])
                    if original and original != "dir":
                        self.assertEqual(entry["size"], os.path.getsize(original), entry["name"])

                self.tool("extract", "-d", self.path(maker), archive)
                self.assertSameTree(self.path(maker, "linux"), "near")

    def make_with_python(self, archive):
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for directory, subdirectories, files in os.walk(self.tree):
                subdirectories.sort()
                z.write(directory, os.path.relpath(directory, self.source))
                for name in sorted(files):
                    path = os.path.join(directory, name)
                    z.write(path, os.path.relpath(path, self.source))

    def test_cat_gives_the_files_bytes(self):
        archive = self.create("-1")
        names = ["linux/tessim-extra/nested/deeper/random.bin", "linux/tessim-extra/Grüße ✓.txt", "linux/kd.h"]
        code, stdout, stderr = run_tool(["cat", archive] + names, self.directory)
        self.assertEqual(code, 0, stderr)
        expected = b""
        for name in names:
            with open(os.path.join(self.source, name), "rb") as f:
                expected += f.read()
        self.assertTrue(stdout == expected)

    def test_compression_levels_reach_the_archive(self):
        stored = self.path("level0.zip")
        best = self.path("level9.zip")
        for level, archive in (("-0", stored), ("-9", best)):
            code, _, stderr = run_tool(["create", level, archive, "linux/tessim-extra/nested"], self.source)
            self.assertEqual(code, 0, stderr)
            self.tool("test", archive)
        with zipfile.ZipFile(stored) as a, zipfile.ZipFile(best) as b:
            text = "linux/tessim-extra/nested/text.txt"
            self.assertGreaterEqual(a.getinfo(text).compress_size, a.getinfo(text).file_size)
            self.assertLess(b.getinfo(text).compress_size, b.getinfo(text).file_size // 10)
            # Every entry is deflated, level 0 included.
            self.assertEqual({i.compress_type for i in a.infolist() + b.infolist()}, {zipfile.ZIP_DEFLATED})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
