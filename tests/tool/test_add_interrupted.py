#!/usr/bin/env python3
"""add and create killed in the middle of their work: the archive that was there before is
still there byte for byte and tests clean, and no half-written archive appears under the
archive's name. extract --overwrite interrupted: the files it replaces are as they were, and
none of its files under temporary names is left."""

import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run, run_tool  # noqa: E402

BIG_FILE_SIZE = 96 * 1024 * 1024


class InterruptedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-interrupted-")
        cls.data = os.path.join(cls.work, "data")
        os.makedirs(os.path.join(cls.data, "small"))
        for index in range(20):
            with open(os.path.join(cls.data, "small", "file%02d.txt" % index), "wb") as f:
                f.write(b"small file %d\n" % index * (index + 1))
        # Incompressible, so that the append takes a while at level 9.
        with open(os.path.join(cls.data, "big.bin"), "wb") as f:
            for _ in range(BIG_FILE_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=self.work)
        self.archive = os.path.join(self.directory, "base.zip")
        code, _, stderr = run_tool(["create", self.archive, "small"], self.data)
        self.assertEqual(code, 0, stderr)
        with open(self.archive, "rb") as f:
            self.original = f.read()

    def staging_files(self, name="base.zip"):
        return glob.glob(os.path.join(self.directory, ".%s.tessim-*" % name, name))

    def start_and_interrupt(self, args, staged_name, sig):
        """Starts tessim, waits until it has written well into its staged archive, sends `sig`
        and returns the exit status."""
        process = subprocess.Popen([toolcase.TOOL] + args, cwd=self.data, env=toolcase.tool_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        threshold = len(self.original) + 4 * 1024 * 1024
        deadline = time.monotonic() + 300
        try:
            while time.monotonic() < deadline:
                staged = self.staging_files(staged_name)
                if staged and os.path.exists(staged[0]) and os.path.getsize(staged[0]) > threshold:
                    break
                if process.poll() is not None:
                    self.fail("tessim ended before it could be interrupted: %r" % process.stderr.read())
                time.sleep(0.005)
            else:
                self.fail("the staged archive never grew")
            process.send_signal(sig)
        finally:
            status = process.wait(timeout=300)
            process.stderr.close()
        return status

    def assertOriginalIntact(self):
        with open(self.archive, "rb") as f:
            self.assertTrue(f.read() == self.original, "the archive changed")
        code, stdout, stderr = run_tool(["test", self.archive], self.directory)
        self.assertEqual(code, 0, stderr)
        self.assertIn(b"No errors", stdout)
        run(["unzip", "-tq", self.archive], self.directory)

    def test_sigkill_in_the_middle_of_add_leaves_the_archive_as_it_was(self):
        status = self.start_and_interrupt(["add", "-9", self.archive, "big.bin"], "base.zip", signal.SIGKILL)
        self.assertEqual(status, -signal.SIGKILL)
        self.assertOriginalIntact()
        # What SIGKILL leaves: the staged copy, beside the archive and plainly named.
        self.assertEqual(len(self.staging_files()), 1)

        # The leftover does not stand in the way of the next add.
        code, _, stderr = run_tool(["add", self.archive, "file00.txt"], os.path.join(self.data, "small"))
        self.assertEqual(code, 0, stderr)
        code, stdout, _ = run_tool(["list", "--json", self.archive], self.directory)
        self.assertIn(b'"name":"file00.txt"', stdout)

    def test_sigterm_in_the_middle_of_add_removes_its_staged_copy(self):
        status = self.start_and_interrupt(["add", "-9", self.archive, "big.bin"], "base.zip", signal.SIGTERM)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertOriginalIntact()
        self.assertEqual(glob.glob(os.path.join(self.directory, ".base.zip.tessim-*")), [])

    def test_create_killed_leaves_no_archive(self):
        archive = os.path.join(self.directory, "new.zip")
        self.original = b""
        status = self.start_and_interrupt(["create", "-9", archive, "big.bin"], "new.zip", signal.SIGKILL)
        self.assertEqual(status, -signal.SIGKILL)
        self.assertFalse(os.path.exists(archive))
        # It can be created afterwards all the same.
        code, _, stderr = run_tool(["create", archive, "small"], self.data)
        self.assertEqual(code, 0, stderr)


def default_signals():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


class ExtractInterruptedTest(unittest.TestCase):
    """The tool is stopped (SIGSTOP) while a worker's file under its temporary name exists, so
    that the signal surely comes in the middle of the extraction, and then sent the signal."""

    PARTS = 4
    PART_SIZE = 24 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-extract-interrupted-")
        os.makedirs(os.path.join(cls.work, "parts"))
        cls.digests = {}
        for index in range(cls.PARTS):
            data = os.urandom(cls.PART_SIZE)
            name = "parts/part%d.bin" % index
            with open(os.path.join(cls.work, name), "wb") as f:
                f.write(data)
            cls.digests[name] = hashlib.sha256(data).hexdigest()
        cls.archive = os.path.join(cls.work, "parts.zip")
        code, _, stderr = run_tool(["create", "-1", cls.archive, "parts"], cls.work)
        assert code == 0, stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def temporary_files(self, target):
        return glob.glob(os.path.join(target, "parts", ".tessim-*.part"))

    def interrupt_while_writing(self, target, sig):
        """Starts extract --overwrite into `target`, stops it while a temporary file exists,
        sends `sig` and lets it go on; returns the exit status, or None when the extraction
        ended before it could be caught."""
        process = subprocess.Popen(
            [toolcase.TOOL, "extract", "--overwrite", "-j", str(self.PARTS), "-d", target, self.archive],
            cwd=self.work, env=toolcase.tool_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # As a shell starts it in the foreground, whatever this test inherited: a shell
            # starts background jobs with SIGINT ignored, and nohup with SIGHUP ignored, and the
            # tool keeps a signal ignored that it was started to ignore.
            preexec_fn=default_signals)
        try:
            while process.poll() is None and not self.temporary_files(target):
                time.sleep(0.001)
            process.send_signal(signal.SIGSTOP)
            if not self.temporary_files(target):
                return None
            process.send_signal(sig)
            process.send_signal(signal.SIGCONT)
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGCONT)
            status = process.wait(timeout=300)
        return status

    def test_a_signal_leaves_no_temporary_file_and_the_old_files_intact(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                target = tempfile.mkdtemp(dir=self.work)
                code, _, stderr = run_tool(["extract", "-d", target, self.archive], self.work)
                self.assertEqual(code, 0, stderr)
                for attempt in range(20):
                    status = self.interrupt_while_writing(target, sig)
                    if status is not None:
                        break
                self.assertEqual(status, -sig, "the extraction was never caught writing")
                self.assertEqual(self.temporary_files(target), [])
                for name, digest in self.digests.items():
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

    def test_a_signal_during_a_fresh_extraction_leaves_only_whole_files(self):
        """Without --overwrite each file is written under its own name: the ones being written
        when the signal comes are removed, the finished ones stay whole."""
        def partial_files(target):
            found = []
            for name in self.digests:
                path = os.path.join(target, name)
                # Written to already, so given to the signal handler (it is registered before
                # its first byte).
                if os.path.exists(path) and 0 < os.path.getsize(path) < self.PART_SIZE:
                    found.append(path)
            return found

        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                status = None
                for attempt in range(20):
                    target = tempfile.mkdtemp(dir=self.work)
                    process = subprocess.Popen(
                        [toolcase.TOOL, "extract", "-j", str(self.PARTS), "-d", target, self.archive],
                        cwd=self.work, env=toolcase.tool_environment(), stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals)
                    try:
                        while process.poll() is None and not partial_files(target):
                            time.sleep(0.001)
                        process.send_signal(signal.SIGSTOP)
                        if partial_files(target):
                            process.send_signal(sig)
                    finally:
                        process.send_signal(signal.SIGCONT)
                        status = process.wait(timeout=300)
                    if status == -sig:
                        break
                self.assertEqual(status, -sig, "the extraction was never caught writing")
                for name, digest in self.digests.items():
                    path = os.path.join(target, name)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
