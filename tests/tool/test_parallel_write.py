#!/usr/bin/env python3
"""create -j N and add -j N against one worker (-j 1): the same entries in the same order with the
same data, modes and times (the compressed bytes may differ), archives that unzip, 7-Zip, Python's
zipfile and bsdtar read at every level and with every kind of encryption, and the same messages,
exit status and outcome when a file cannot be opened, cannot be read to its end (a read error
part-way through, preloaded) or the archive cannot be written (a file-size limit)."""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run_tool  # noqa: E402

READ_FAULT = None
BLOCK = 256 * 1024
WORKERS = (2, 3, 8, 64)


def make_tree(root):
    """Files whole and in blocks, with sizes on every side of the block boundary, compressible
    and not; an empty file and an empty directory; a symbolic link."""
    sizes = {"empty": 0, "one.txt": 1, "small.txt": 3000, "block-less-one.txt": BLOCK - 1, "block.txt": BLOCK,
             "block-more-one.txt": BLOCK + 1, "blocks.txt": 3 * BLOCK + 5, "noise.bin": 2 * BLOCK + 77,
             "deep/er/two-mib.txt": 2 << 20}
    for index in range(60):
        sizes["many/f%02d.txt" % index] = 17 + index * 523
    for name, size in sizes.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if name.endswith(".bin"):
            data = toolcase.pseudo_random(size, 7)
        else:
            words = (b"zip deflate block dictionary %d window seam " % size) * (size // 40 + 1)
            data = (toolcase.pseudo_random(size // 8, size) + words)[:size]
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "empty-dir"))
    os.symlink("small.txt", os.path.join(root, "link"))
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            os.utime(os.path.join(directory, name), (1600000000, 1600000000), follow_symlinks=False)


def entries(path, password=None):
    """Each entry as Python's zipfile reads it, every CRC checked: name, size, CRC of the data
    read, attributes and time."""
    with zipfile.ZipFile(path) as archive:
        if password:
            archive.setpassword(password.encode())
        return [(i.filename, i.file_size, zlib.crc32(archive.read(i)), i.external_attr, i.date_time)
                for i in archive.infolist()]


def stderr_text(stderr, work):
    """Standard error without the staging directory's random name."""
    text = stderr.decode()
    return text.replace(work, "$WORK")


class ParallelWriteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-parallel-write-")
        cls.tree = os.path.join(cls.work, "tree")
        make_tree(cls.tree)
        with open(os.path.join(cls.work, "pw"), "w") as f:
            f.write("s3cret\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def create(self, name, *options, env=None, preexec=None):
        path = os.path.join(self.work, name)
        if os.path.exists(path):
            os.remove(path)
        if preexec:
            result = subprocess.run([toolcase.TOOL, "create"] + list(options) + [path, "tree"], cwd=self.work,
                                    env=toolcase.tool_environment(env), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
            return path, result.returncode, result.stdout, result.stderr
        status, out, err = run_tool(["create"] + list(options) + [path, "tree"], self.work, env=env)
        return path, status, out, err

    def test_every_worker_count_gives_the_entries_of_one_worker(self):
        for level in ("-0", "-1", "-6", "-9"):
            single, status, _, err = self.create("single%s.zip" % level, level, "-y", "-j", "1")
            self.assertEqual((status, err), (0, b""))
            expected = entries(single)
            for workers in WORKERS:
                with self.subTest(level=level, workers=workers):
                    path, status, _, err = self.create("j%d%s.zip" % (workers, level), level, "-y", "-j", str(workers))
                    self.assertEqual((status, err), (0, b""))
                    self.assertEqual(entries(path), expected)

    def test_the_default_is_parallel_and_peers_read_it(self):
        cases = (("plain", [], None), ("zipcrypto", ["--password-file", "pw", "--encryption", "zipcrypto"], "s3cret"),
                 ("aes256", ["--password-file", "pw", "--encryption", "aes256"], "s3cret"))
        for kind, options, password in cases:
            for level in ("-1", "-6"):
                with self.subTest(kind=kind, level=level):
                    if kind == "aes256":
                        if os.path.exists(os.path.join(self.work, "probe.zip")):
                            os.remove(os.path.join(self.work, "probe.zip"))
                        probe = run_tool(["create", "--password-file", "pw", "--encryption", "aes256",
                                          os.path.join(self.work, "probe.zip"), "tree/one.txt"], self.work)
                        if probe[0] != 0:
                            self.skipTest("this build has no AES")
                    # bsdtar cannot read an encrypted symbolic link's entry, whoever wrote it: links
                    # are stored as links in the plain archive only.
                    links = ["-y"] if password is None else []
                    path, status, _, err = self.create("peers-%s%s.zip" % (kind, level), level, *links, *options)
                    self.assertEqual((status, err), (0, b""))
                    if kind != "aes256":
                        listed = entries(path, password)
                        single = entries(self.create("peers-single.zip", *links, "-j", "1")[0])
                        self.assertEqual([e[:3] for e in listed], [e[:3] for e in single])
                        unzip = ["unzip", "-tq"] + (["-P", password] if password else []) + [path]
                        toolcase.run(unzip, self.work)
                    seven = toolcase.run(["7zz", "t"] + (["-p" + password] if password else []) + [path], self.work)
                    self.assertIn(b"Everything is Ok", seven.stdout)
                    out = os.path.join(self.work, "bsdtar-" + kind + level)
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    toolcase.run(["bsdtar", "-xf", path, "-C", out] + (["--passphrase", password] if password else []),
                                 self.work)
                    with open(os.path.join(out, "tree/deep/er/two-mib.txt"), "rb") as a, \
                            open(os.path.join(self.tree, "deep/er/two-mib.txt"), "rb") as b:
                        self.assertEqual(a.read(), b.read())

    def test_add_appends_the_same_entries(self):
        base = os.path.join(self.work, "base.zip")
        if os.path.exists(base):
            os.remove(base)
        with zipfile.ZipFile(base, "w") as archive:
            archive.writestr("old.txt", b"old entry\n" * 100)
        results = []
        for workers in ("1", "4"):
            copy = os.path.join(self.work, "add-j%s.zip" % workers)
            shutil.copyfile(base, copy)
            status, _, err = run_tool(["add", "-j", workers, copy, "tree"], self.work)
            self.assertEqual((status, err), (0, b""))
            results.append(entries(copy))
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[1][0][0], "old.txt")

    def test_a_read_error_part_way_fails_as_with_one_worker(self):
        # The file fails after two blocks and a bit, with later files already being compressed.
        env = {"LD_PRELOAD": READ_FAULT, "TESSIM_TEST_READ_FAULT_FILE": "/tree/deep/er/two-mib.txt",
               "TESSIM_TEST_READ_FAULT_AFTER": str(2 * BLOCK + 1000), "ASAN_OPTIONS": "verify_asan_link_order=0"}
        outcomes = {}
        for workers in ("1", "2", "8"):
            path, status, out, err = self.create("fault-j%s.zip" % workers, "-j", workers, env=env)
            outcomes[workers] = (status, stderr_text(err, self.work).replace(os.path.basename(path), "ARCHIVE"))
            self.assertEqual(status, 1, err)
            self.assertFalse(os.path.exists(path))
            self.assertIn("tree/deep/er/two-mib.txt", err.decode())
            self.assertIn("Input/output error", err.decode())
            self.assertNotIn(b"tessim.", os.listdir(self.work).__repr__().encode())
        self.assertEqual(outcomes["2"], outcomes["1"])
        self.assertEqual(outcomes["8"], outcomes["1"])

    def test_an_archive_that_cannot_be_written_fails_as_with_one_worker(self):
        def limit():
            # A full disk, as the writer meets it: writes beyond 1 MiB fail with EFBIG.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        outcomes = {}
        for workers in ("1", "3", "8"):
            path, status, out, err = self.create("full-j%s.zip" % workers, "-6", "-j", workers, preexec=limit)
            text = err.decode()
            self.assertEqual(status, 1, text)
            self.assertFalse(os.path.exists(path))
            self.assertIn("cannot write '%s'" % path, text)
            self.assertIn("File too large", text)
            outcomes[workers] = status
        self.assertEqual(set(outcomes.values()), {1})
        # The whole account names the archive's URI.
        _, status, _, err = self.create("full-v.zip", "-v", "-j", "4", preexec=limit)
        self.assertEqual(status, 1)
        self.assertIn("uri=file://", err.decode())

    def test_a_file_that_fails_at_its_first_read_spoils_the_archive_as_with_one_worker(self):
        # Later files are read and compressed meanwhile; none of that may hide the failure.
        env = {"LD_PRELOAD": READ_FAULT, "TESSIM_TEST_READ_FAULT_FILE": "/tree/block.txt",
               "TESSIM_TEST_READ_FAULT_AFTER": "0", "ASAN_OPTIONS": "verify_asan_link_order=0"}
        results = {}
        for workers in ("1", "4", "64"):
            path, status, _, err = self.create("first-read-j%s.zip" % workers, "-j", workers, env=env)
            results[workers] = (status, stderr_text(err, self.work).replace(os.path.basename(path), "ARCHIVE"),
                                os.path.exists(path))
        self.assertEqual(results["1"][0], 1)
        self.assertIn("entry 'tree/block.txt' was not written whole", results["1"][1])
        self.assertEqual(results["4"], results["1"])
        self.assertEqual(results["64"], results["1"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--read-fault", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    READ_FAULT = os.path.abspath(arguments.read_fault)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
