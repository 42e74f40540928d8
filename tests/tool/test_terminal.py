#!/usr/bin/env python3
"""What tessim does on a terminal: a progress line on stderr (never on a pipe), the password
prompt without echo when an entry needs a password and none was given, and no archive read from
a terminal on standard input or written to one on standard output."""

import argparse
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcase  # noqa: E402
from toolcase import run_tool  # noqa: E402

PASSWORD = "c0rrect-h0rse"


class TerminalSession:
    """tessim with standard input and standard error on a pseudo-terminal."""

    def __init__(self, args, cwd, env=None):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen([toolcase.TOOL] + args, cwd=cwd, env=toolcase.tool_environment(env),
                                        stdin=slave, stderr=slave, stdout=subprocess.PIPE,
                                        close_fds=True)
        os.close(slave)
        self.screen = b""

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.screen and time.monotonic() < deadline:
            if not self.pump(0.1) and self.process.poll() is not None:
                break
        return text in self.screen

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the other side is closed
            return False
        self.screen += data
        return bool(data)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=120):
        stdout = self.process.stdout.read()
        self.process.stdout.close()
        status = self.process.wait(timeout=timeout)
        while self.pump(0.05):
            pass
        os.close(self.master)
        return status, stdout


class TerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tessim-terminal-")
        data = os.path.join(cls.work, "data")
        os.makedirs(data)
        for index in range(8):
            with open(os.path.join(data, "part%d.bin" % index), "wb") as f:
                f.write(toolcase.pseudo_random(512 * 1024, index))
        cls.plain = os.path.join(cls.work, "plain.zip")
        cls.encrypted = os.path.join(cls.work, "encrypted.zip")
        for archive, env in ((cls.plain, None), (cls.encrypted, {"TESSIM_PASSWORD": PASSWORD})):
            code, _, stderr = run_tool(["create", archive, "data"], cls.work, env=env)
            assert code == 0, stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=self.work)

    def test_progress_line_on_a_terminal(self):
        # create runs beside its data, whose path is then the entries' name as given.
        for command, cwd in ((["extract", "-d", "out", self.plain], self.directory), (["test", self.plain], self.directory),
                             (["create", os.path.join(self.directory, "new.zip"), "data"], self.work)):
            with self.subTest(command=command[0]):
                session = TerminalSession(command, cwd, env={"TESSIM_PROGRESS_DELAY": "0"})
                status, _ = session.finish()
                self.assertEqual(status, 0, session.screen)
                screen = session.screen.decode(errors="replace")
                self.assertRegex(screen, r"\r *\d+% .*\d+/9 entries, [\d.]+ \w*B of 4\.0 MiB, [\d.]+ \w*B/s")
                # Drawn in place and cleared at the end: the terminal is left with no line.
                self.assertTrue(screen.endswith("\r\x1b[K"), repr(screen[-80:]))
                self.assertNotIn("\n", screen)

    def test_an_archive_is_not_read_from_a_terminal(self):
        # Waiting for an archive to be typed would hang; the user is told how to give one.
        for command in (["list", "-"], ["extract", "-d", "out", "-"], ["cat", "-", "x"], ["test", "-"]):
            with self.subTest(command=command[0]):
                session = TerminalSession(command, self.directory)
                status, stdout = session.finish(timeout=60)
                self.assertEqual(status, 1, session.screen)
                self.assertEqual(stdout, b"")
                self.assertIn(b"cannot read the archive from standard input: it is a terminal", session.screen)
                self.assertFalse(os.path.exists(os.path.join(self.directory, "out")))

    def test_an_archive_is_not_written_to_a_terminal(self):
        # create - with standard output on a terminal: refused before anything is read or written,
        # as zip refuses, since the archive's bytes would only garble the screen.
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen([toolcase.TOOL, "create", "-", "data"], cwd=self.work,
                                       env=toolcase.tool_environment(None), stdin=subprocess.DEVNULL,
                                       stdout=slave, stderr=subprocess.PIPE, close_fds=True)
            os.close(slave)
            slave = None
            _, stderr = process.communicate(timeout=60)
            screen = b""
            while select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertEqual(screen, b"")
        self.assertEqual(stderr, b"tessim: create: cannot write the archive to standard output: it is a terminal "
                                 b"(redirect it to a file or a pipe, or name a file '-' as './-')\n")

    def test_no_progress_line_on_a_pipe_or_for_quick_work(self):
        code, _, stderr = run_tool(["extract", "-d", "piped", self.plain], self.directory,
                                   env={"TESSIM_PROGRESS_DELAY": "0"})
        self.assertEqual((code, stderr), (0, b""))
        # On a terminal, but done before the default delay.
        session = TerminalSession(["test", self.plain], self.directory)
        status, stdout = session.finish()
        self.assertEqual((status, session.screen), (0, b""))
        self.assertIn(b"No errors", stdout)

    def test_prompts_for_a_password_without_echo(self):
        session = TerminalSession(["cat", self.encrypted, "data/part3.bin", "data/part5.bin"], self.directory)
        self.assertTrue(session.read_until(b"Password for "), session.screen)
        session.type(PASSWORD + "\n")
        status, stdout = session.finish()
        self.assertEqual(status, 0, session.screen)
        self.assertTrue(stdout == toolcase.pseudo_random(512 * 1024, 3) + toolcase.pseudo_random(512 * 1024, 5))
        self.assertNotIn(PASSWORD.encode(), session.screen)
        # Asked once for the whole run.
        self.assertEqual(session.screen.count(b"Password for "), 1)

    def test_prompted_password_that_is_wrong_or_empty_fails_the_entries(self):
        for typed, message in (("not-it", b"The password is wrong"), ("", b"no password was given")):
            with self.subTest(typed=typed):
                session = TerminalSession(["test", self.encrypted], self.directory)
                self.assertTrue(session.read_until(b"Password for "), session.screen)
                session.type(typed + "\n")
                status, stdout = session.finish()
                self.assertEqual(status, 1, session.screen)
                self.assertIn(message, session.screen)
                self.assertIn(b"9 of 9 entries", stdout)
                if typed:
                    self.assertNotIn(typed.encode(), session.screen)

    def test_no_prompt_when_a_password_is_given_or_not_needed(self):
        session = TerminalSession(["test", self.encrypted], self.directory, env={"TESSIM_PASSWORD": PASSWORD})
        status, stdout = session.finish()
        self.assertEqual((status, session.screen), (0, b""))
        session = TerminalSession(["test", self.plain], self.directory)
        status, stdout = session.finish()
        self.assertEqual((status, session.screen), (0, b""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    arguments, rest = parser.parse_known_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
