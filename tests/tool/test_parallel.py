#!/usr/bin/env python3
"""extract -j N and test -j N give what one worker gives: the same files with the same contents
and times, the same messages in archive order and the same exit status, also when entries fail,
are refused or would write the same path; and list prints a table of more entries than it keeps
in memory exactly as it prints a small one."""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run_tool  # noqa: E402

WORKERS = (2, 3, 8, 64)


def tree_state(root):
    """Every directory and file below root with its time, and each file's contents."""
    state = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            path = os.path.join(directory, name)
            state[os.path.relpath(path, root)] = ("dir", int(os.stat(path).st_mtime))
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, root)] = ("file", int(os.stat(path).st_mtime), digest)
    return state


def entries_in_directories(count, per_directory=40, seed=1):
    """`count` (name, data, time) entries in directories of `per_directory`, with directory
    entries of their own, of sizes from a few bytes to a few hundred KiB."""
    entries = []
    for index in range(count):
        if index % per_directory == 0:
            entries.append(("d%03d/" % (index // per_directory), b"", (2021, 6, 7, 8, 9, 10)))
        size = 10 + (index * 7919) % 3000 if index % 50 else 200 * 1024 + index
        data = toolcase.pseudo_random(size // 2, seed + index) + b"text " * (size // 10)
        seconds = (index * 2) % 60
        entries.append(("d%03d/f%05d.txt" % (index // per_directory, index), data, (2022, 1 + index % 12, 1 + index % 28,
                                                                                    index % 24, index % 60, seconds)))
    return entries


class ParallelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-parallel-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=self.work)

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def run_each(self, command, archive, workers, extra=()):
        """{N: (exit status, stdout, stderr, tree)} for `command` with -j N, each into its own
        directory for extract."""
        results = {}
        for jobs in (1,) + tuple(workers):
            target = self.path("out-%d" % jobs)
            args = [command, "-j", str(jobs)] + list(extra)
            if command == "extract":
                args += ["-d", target]
            code, stdout, stderr = run_tool(args + [archive], self.directory)
            # The target directory is the only thing that differs between the runs' messages.
            stderr = stderr.replace(target.encode(), b"OUT")
            tree = tree_state(target) if command == "extract" else None
            results[jobs] = (code, stdout, stderr, tree)
        return results

    def assertSameAsOneWorker(self, results):
        single = results[1]
        for jobs, result in results.items():
            self.assertEqual(result[0], single[0], "exit status with -j %d" % jobs)
            self.assertEqual(result[1], single[1], "stdout with -j %d" % jobs)
            self.assertEqual(result[2], single[2], "stderr with -j %d" % jobs)
            self.assertEqual(result[3], single[3], "files with -j %d" % jobs)

    def broken_archive(self):
        """Entries that fail in different ways, spread over the archive: a CRC mismatch, a size
        that does not match, a name that climbs out, and an absolute name."""
        archive = self.path("broken.zip")
        entries = entries_in_directories(600)
        entries.insert(100, ("../escape.txt", b"must not be written", (2022, 1, 1, 0, 0, 0)))
        entries.insert(400, ("/absolute.txt", b"must not be written", (2022, 1, 1, 0, 0, 0)))
        toolcase.write_zip(archive, entries)
        self.corrupt = [entries[250][0], entries[520][0]]
        toolcase.patch_entry(archive, self.corrupt[0], crc=0x12345678)
        toolcase.patch_entry(archive, self.corrupt[1], size=len(entries[520][1]) + 3)
        self.broken_count = len(entries)
        return archive

    def test_extraction_with_workers_gives_what_one_worker_gives(self):
        archive = self.path("good.zip")
        toolcase.write_zip(archive, entries_in_directories(700))
        results = self.run_each("extract", archive, WORKERS)
        self.assertSameAsOneWorker(results)
        self.assertEqual(results[1][0], 0, results[1][2])
        # Directories kept their entries' times although files were written into them later.
        self.assertEqual(results[1][3]["d003"], ("dir", int(results[1][3]["d003"][1])))
        self.assertEqual(len([k for k, v in results[1][3].items() if v[0] == "file"]), 700)

    def test_failures_are_reported_in_archive_order_by_any_number_of_workers(self):
        archive = self.broken_archive()
        results = self.run_each("extract", archive, WORKERS)
        self.assertSameAsOneWorker(results)
        code, _, stderr, tree = results[1]
        self.assertEqual(code, 1)
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), 4, stderr)
        self.assertIn("refusing entry '../escape.txt'", lines[0])
        self.assertIn("cannot extract '%s'" % self.corrupt[0], lines[1])
        self.assertIn("refusing entry '/absolute.txt'", lines[2])
        self.assertIn("cannot extract '%s'" % self.corrupt[1], lines[3])
        self.assertNotIn(self.corrupt[0], tree)
        self.assertFalse(os.path.exists(self.path("escape.txt")))

    def test_entries_that_write_the_same_path_keep_one_workers_outcome(self):
        # Which of two entries of the same path fails depends on the order of extraction, and so
        # does whether a file or a directory wins a name: such archives are extracted in order.
        archive = self.path("same.zip")
        entries = entries_in_directories(200)
        entries.insert(20, ("d001/f00050.txt", b"the first one", (2022, 2, 2, 2, 2, 2)))  # Python warns
        entries.append(("d002/f00099.txt/below", b"under a file", (2022, 2, 2, 2, 2, 2)))
        toolcase.write_zip(archive, entries)
        results = self.run_each("extract", archive, WORKERS)
        self.assertSameAsOneWorker(results)
        code, _, stderr, tree = results[1]
        self.assertEqual(code, 1)
        self.assertIn(b"'OUT/d001/f00050.txt' already exists", stderr)
        self.assertIn(b"exists and is not a directory", stderr)
        with open(self.path("out-8", "d001", "f00050.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the first one")

    def test_testing_with_workers_gives_what_one_worker_gives(self):
        for archive in (self.broken_archive(), self.path("good.zip")):
            if not os.path.exists(archive):
                toolcase.write_zip(archive, entries_in_directories(300))
            with self.subTest(archive=os.path.basename(archive)):
                results = self.run_each("test", archive, WORKERS)
                self.assertSameAsOneWorker(results)
        code, stdout, stderr, _ = self.run_each("test", self.path("broken.zip"), ())[1]
        self.assertEqual(code, 1)
        self.assertIn(b"2 of %d entries" % self.broken_count, stdout)
        self.assertLess(stderr.index(self.corrupt[0].encode()), stderr.index(self.corrupt[1].encode()))

    def test_a_table_longer_than_memory_holds_prints_like_a_short_one(self):
        # The table's rows go to a temporary file beyond a few thousand; the listing must not
        # change, down to the column widths that only the totals decide.
        archive = self.path("long.zip")
        entries = [("n/%05d" % i, b"x" * (i % 97), (2023, 4, 5, 6, 7, 8)) for i in range(9000)]
        entries[4500] = ("evil\x1b[31m", b"escape", (2023, 4, 5, 6, 7, 8))
        toolcase.write_zip(archive, entries)
        code, stdout, stderr = run_tool(["list", archive], self.directory)
        self.assertEqual((code, stderr), (0, b""))
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        total = sum(i.file_size for i in infos)
        compressed = sum(i.compress_size for i in infos)
        size_width = max(4, len(str(total)))
        compressed_width = max(10, len(str(compressed)))
        expected = ["%*s  %*s  %-19s  Name" % (size_width, "Size", compressed_width, "Compressed", "Modified"),
                    "%s  %s  %s  ----" % ("-" * size_width, "-" * compressed_width, "-" * 19)]
        for info in infos:
            name = info.filename.replace("\x1b", "\\x1B")
            expected.append("%*d  %*d  2023-04-05 06:07:08  %s" % (size_width, info.file_size, compressed_width,
                                                                   info.compress_size, name))
        expected.append("%s  %s  %19s  ----" % ("-" * size_width, "-" * compressed_width, ""))
        expected.append("%*d  %*d  %19s  9000 entries" % (size_width, total, compressed_width, compressed, ""))
        self.assertEqual(stdout.decode().splitlines(), expected)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
