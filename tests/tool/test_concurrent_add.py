#!/usr/bin/env python3
"""Two runs that change one archive at the same time. The first is stopped (SIGSTOP) while it
holds the archive, half-way through its append, so that the second surely comes in the middle:
the second must wait for the first and then add to the archive that the first made, so that
both runs' entries are there. A writer that is not tessim, which takes no lock, still cannot
have its change overwritten: the run then fails and leaves the archive as that writer left it."""

import argparse
import glob
import os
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

BIG_FILE_SIZE = 64 * 1024 * 1024


class ConcurrentAddTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tessim-concurrent-")
        self.archive = os.path.join(self.directory, "base.zip")
        with open(os.path.join(self.directory, "big.bin"), "wb") as f:
            for _ in range(BIG_FILE_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        for name in ("first.txt", "small.txt"):
            with open(os.path.join(self.directory, name), "w") as f:
                f.write(name + "\n")
        code, _, stderr = run_tool(["create", self.archive, "first.txt"], self.directory)
        self.assertEqual(code, 0, stderr)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def start(self, args):
        return subprocess.Popen([toolcase.TOOL] + args, cwd=self.directory, env=toolcase.tool_environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop_while_appending(self, process):
        """Stops `process` once its staged copy of the archive holds part of the big entry."""
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            staged = glob.glob(os.path.join(self.directory, ".base.zip.tessim-*", "base.zip"))
            if staged and os.path.exists(staged[0]) and os.path.getsize(staged[0]) > (1 << 20):
                process.send_signal(signal.SIGSTOP)
                return
            if process.poll() is not None:
                self.fail("the first add ended before it could be stopped: %r" % process.stderr.read())
            time.sleep(0.001)
        self.fail("the first add never got to its entry")

    def names(self):
        with zipfile.ZipFile(self.archive) as z:
            return [info.filename for info in z.infolist()]

    def run_while_an_add_holds_the_archive(self, second_args):
        """Starts `second_args` while an add of big.bin is stopped holding the archive: the second
        run says that it waits, cannot end while the first is stopped with the lock, and goes on
        once the first has finished. Both must succeed."""
        first = self.start(["add", "-1", self.archive, "big.bin"])
        second = None
        try:
            self.stop_while_appending(first)
            second = self.start(second_args)
            line = second.stderr.readline().decode()
            self.assertEqual(line, "tessim: %s: waiting for another tessim run to finish changing '%s'\n"
                             % (second_args[0], self.archive))
            self.assertIsNone(second.poll())
        finally:
            first.send_signal(signal.SIGCONT)
            _, first_errors = first.communicate(timeout=300)
            second_errors = second.communicate(timeout=300)[1] if second else b""
        self.assertEqual(first.returncode, 0, first_errors)
        self.assertEqual(second.returncode, 0, second_errors)
        run(["unzip", "-tq", self.archive], self.directory)
        self.assertEqual(glob.glob(os.path.join(self.directory, ".base.zip.tessim-*")), [])

    def test_a_second_add_waits_for_the_first_and_both_are_kept(self):
        self.run_while_an_add_holds_the_archive(["add", self.archive, "small.txt"])
        self.assertEqual(self.names(), ["first.txt", "big.bin", "small.txt"])

    def test_a_delete_waits_for_an_add_and_deletes_from_its_archive(self):
        self.run_while_an_add_holds_the_archive(["delete", self.archive, "first.txt"])
        self.assertEqual(self.names(), ["big.bin"])

    def test_an_archive_that_another_writer_changed_meanwhile_is_left_to_it(self):
        first = self.start(["add", "-1", self.archive, "big.bin"])
        try:
            self.stop_while_appending(first)
            # Info-ZIP's zip takes no lock: its change must not be lost to the staged copy.
            run(["zip", "-q", self.archive, "small.txt"], self.directory)
            with open(self.archive, "rb") as f:
                changed = f.read()
        finally:
            first.send_signal(signal.SIGCONT)
            _, errors = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 1)
        self.assertIn(("tessim: add: cannot add to '%s': '%s' changed while entries were being added; it is "
                       "left as it is now\n" % (self.archive, self.archive)).encode(), errors)
        with open(self.archive, "rb") as f:
            self.assertTrue(f.read() == changed, "the other writer's archive was replaced")
        self.assertEqual(self.names(), ["first.txt", "small.txt"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
