#!/usr/bin/env python3
"""create and add reading a file that something else shrinks or grows meanwhile: the tool is
stopped (SIGSTOP) in the middle of reading the file, the file is changed, and the tool goes on.
It must say which file changed and fail, and its entry must be the bytes that were read, with
their own size and CRC, so that every reader takes the archive as sound."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run, run_tool  # noqa: E402

SOURCE_SIZE = 64 * 1024 * 1024
CHANGED = re.compile(r"^tessim: (create|add): '(.*)' changed as it was read: it had (\d+) bytes when it "
                     r"was opened and has (\d+) now; its entry '(.*)' holds the (\d+) bytes that were read$",
                     re.MULTILINE)


def read_position(pid, path):
    """How far the process `pid` has read the file `path`; None while it has not opened it."""
    directory = "/proc/%d/fd" % pid
    for fd in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                return int(re.search(r"^pos:\s+(\d+)", info.read(), re.MULTILINE).group(1))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return None


class ChangingSourceTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tessim-changing-")
        self.source = os.path.join(self.directory, "data.bin")
        with open(self.source, "wb") as f:
            for _ in range(SOURCE_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def run_and_change(self, args, change):
        """Runs tessim with `args`, stops it half-way through reading the source, calls
        `change()`, lets it finish; returns (exit status, stderr)."""
        process = subprocess.Popen([toolcase.TOOL] + args, cwd=self.directory, env=toolcase.tool_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                if process.poll() is not None:
                    self.fail("tessim ended before the file could be changed: %r" % process.stderr.read())
                position = read_position(process.pid, self.source)
                if position is not None and position > 0:
                    process.send_signal(signal.SIGSTOP)
                    # Stopped: what it has read stays where it is now.
                    position = read_position(process.pid, self.source)
                    if position is not None and 0 < position < SOURCE_SIZE:
                        break
                    process.send_signal(signal.SIGCONT)
                    self.skipTest("tessim read the whole file before it could be stopped")
                time.sleep(0.001)
            else:
                self.fail("tessim never read the file")
            change()
        finally:
            process.send_signal(signal.SIGCONT)
            _, stderr = process.communicate(timeout=300)
        return process.returncode, stderr.decode()

    def check(self, archive, status, stderr, command):
        self.assertEqual(status, 1, stderr)
        match = CHANGED.search(stderr)
        self.assertTrue(match, stderr)
        self.assertEqual(match.group(1), command)
        self.assertEqual(match.group(2), "data.bin")
        self.assertEqual(int(match.group(3)), SOURCE_SIZE)
        self.assertEqual(int(match.group(4)), os.path.getsize(self.source))
        stored = int(match.group(6))
        self.assertNotEqual(stored, SOURCE_SIZE)
        # The entry is what was read, whole: every reader takes it, CRC and sizes agree.
        run(["unzip", "-tq", archive], self.directory)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.getinfo("data.bin").file_size, stored)
            self.assertIsNone(z.testzip())
        code, stdout, error = run_tool(["test", archive], self.directory)
        self.assertEqual(code, 0, error)
        return stored

    def truncate(self):
        os.truncate(self.source, 1 << 20)

    def grow(self):
        with open(self.source, "ab") as f:
            f.write(os.urandom(8 << 20))

    def test_create_of_a_file_that_shrinks(self):
        archive = os.path.join(self.directory, "new.zip")
        status, stderr = self.run_and_change(["create", "-1", archive, "data.bin"], self.truncate)
        stored = self.check(archive, status, stderr, "create")
        self.assertLess(stored, SOURCE_SIZE)

    def test_create_of_a_file_that_grows(self):
        archive = os.path.join(self.directory, "new.zip")
        status, stderr = self.run_and_change(["create", "-1", archive, "data.bin"], self.grow)
        stored = self.check(archive, status, stderr, "create")
        self.assertEqual(stored, SOURCE_SIZE + (8 << 20))

    def test_add_of_a_file_that_shrinks(self):
        archive = os.path.join(self.directory, "base.zip")
        with open(os.path.join(self.directory, "first.txt"), "w") as f:
            f.write("first\n")
        code, _, stderr = run_tool(["create", archive, "first.txt"], self.directory)
        self.assertEqual(code, 0, stderr)
        status, stderr = self.run_and_change(["add", "-1", archive, "data.bin"], self.truncate)
        self.check(archive, status, stderr, "add")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read("first.txt"), b"first\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
