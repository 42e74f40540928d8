#!/usr/bin/env python3
"""Runs one declarative case of the tessim tool (cases/*.test), in the manner of libzip's
regress/*.test: what to prepare, how to run the tool, and what must come of it, in one file.

Directives, one per line (blank lines and lines starting with '#' are ignored); a directive
ending in '<<WORD' takes the lines up to a line 'WORD' as its text:

  file NAME <<END            create NAME (parents too) with the text
  python <<END               run Python in the case directory; toolcase's helpers are imported
  shell <<END                run /bin/sh -e in the case directory ($TESSIM is the tool)
  env NAME=VALUE             set a variable for the following runs
  run ARG...                 run the tool (arguments split as the shell would, no expansion)
  exit N                     the last run exits with N (default 0)
  stdout <<END / stderr <<END    the last run's output is exactly the text
  stdout-match RE / stderr-match RE   the output matches RE (Python re.search, MULTILINE)
  exists NAME [<<END]        NAME exists (and holds exactly the text)
  absent NAME                NAME does not exist (not even as a dangling symbolic link)
  check <<END                shell commands that must succeed after the last run
  never-shows TEXT           TEXT appears in no output of any run
  not-under-wine REASON      the case is skipped when the tool is a Windows program run by Wine
                             (--wine), for the REASON given: it needs what only Unix has
  unix: DIRECTIVE / wine: DIRECTIVE   the directive only with a native tool / only under Wine,
                             where Windows differs (its error texts, its name rules)

With --wine LOADER the tool is a Windows program started by LOADER; the outputs are compared
with CR LF read as LF (Wine's console ends lines so), and $TESSIM in shell blocks starts it too.

In outputs, the case directory reads as $DIR. A run without a stderr or stderr-match directive
must print nothing on stderr.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import toolcase  # noqa: E402


class CaseFailure(Exception):
    pass


# The loader that runs a Windows tool (wine), or None for a native one.
WINE = None


def parse(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    directives = []
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        platform = None
        if word in ("unix:", "wine:"):
            platform = word[:-1]
            word, _, rest = rest.partition(" ")
        text = None
        match = re.search(r"\s*<<(\w+)$", rest) or re.search(r"^<<(\w+)$", rest)
        if match:
            terminator = match.group(1)
            rest = rest[:match.start()]
            body = []
            while i < len(lines) and lines[i] != terminator:
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise CaseFailure("%s: no line %s ends the text of '%s'" % (path, terminator, word))
            i += 1
            text = "\n".join(body) + ("\n" if body else "")
        if platform is None or platform == ("wine" if WINE else "unix"):
            directives.append((word, rest.strip(), text))
    return directives


class Case:
    def __init__(self, directory):
        self.directory = directory
        self.env = {}
        self.last = None
        self.outputs = []
        self.never = []
        self.checked = {"stdout": False, "stderr": False}
        self.expected_exit = 0

    def finish_run(self):
        """Checks what the last run left unchecked: its exit status and an empty stderr."""
        if self.last is None:
            return
        status, stdout, stderr = self.last
        if status != self.expected_exit:
            raise CaseFailure("exit status %d, expected %d\nstdout:\n%s\nstderr:\n%s" % (
                status, self.expected_exit, stdout, stderr))
        if not self.checked["stderr"] and stderr:
            raise CaseFailure("unexpected stderr:\n" + stderr)

    def output(self, which):
        if self.last is None:
            raise CaseFailure("'%s' before any run" % which)
        self.checked[which] = True
        return self.last[1] if which == "stdout" else self.last[2]

    def text_of(self, data):
        text = data.decode("utf-8", errors="replace")
        return text.replace("\r\n", "\n") if WINE else text

    def path(self, name):
        return os.path.join(self.directory, name)

    def execute(self, word, argument, text):
        if word == "file":
            os.makedirs(os.path.dirname(self.path(argument)) or self.directory, exist_ok=True)
            with open(self.path(argument), "w", encoding="utf-8") as f:
                f.write(text or "")
        elif word == "python":
            code = "import sys\nsys.path.insert(0, %r)\nfrom toolcase import *\n" % HERE + text
            result = subprocess.run([sys.executable, "-c", code], cwd=self.directory,
                                    env=toolcase.tool_environment(self.env),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise CaseFailure("python block failed:\n" + result.stdout.decode(errors="replace"))
        elif word in ("shell", "check"):
            if word == "check" and self.last is None:
                raise CaseFailure("'check' before any run")
            env = toolcase.tool_environment(self.env)
            env["TESSIM"] = toolcase.TOOL
            result = subprocess.run(["/bin/sh", "-ec", text], cwd=self.directory, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise CaseFailure("%s block failed:\n%s" % (word, result.stdout.decode(errors="replace")))
        elif word == "not-under-wine":
            pass
        elif word == "env":
            name, _, value = argument.partition("=")
            self.env[name] = value
        elif word == "run":
            self.finish_run()
            status, stdout, stderr = toolcase.run_tool(shlex.split(argument), self.directory,
                                                       env=self.env)
            decode = lambda data: toolcase.replace_paths(self.text_of(data), os.path.realpath(self.directory))
            self.last = (status, decode(stdout), decode(stderr))
            self.outputs += [stdout, stderr]
            self.checked = {"stdout": False, "stderr": False}
            self.expected_exit = 0
        elif word == "exit":
            self.expected_exit = int(argument)
        elif word in ("stdout", "stderr"):
            actual = self.output(word)
            if actual != text:
                raise CaseFailure("%s differs.\nexpected:\n%s\nactual:\n%s" % (word, text, actual))
        elif word in ("stdout-match", "stderr-match"):
            which = word.split("-")[0]
            actual = self.output(which)
            if not re.search(argument, actual, re.MULTILINE):
                raise CaseFailure("%s does not match %r:\n%s" % (which, argument, actual))
        elif word == "exists":
            if not os.path.lexists(self.path(argument)):
                raise CaseFailure("%s does not exist" % argument)
            if text is not None:
                with open(self.path(argument), encoding="utf-8", errors="replace") as f:
                    content = f.read()
                if content != text:
                    raise CaseFailure("%s holds %r, expected %r" % (argument, content, text))
        elif word == "absent":
            if os.path.lexists(self.path(argument)):
                raise CaseFailure("%s exists" % argument)
        elif word == "never-shows":
            self.never.append(argument.encode())
        else:
            raise CaseFailure("unknown directive '%s'" % word)

    def finish(self):
        self.finish_run()
        for text in self.never:
            for output in self.outputs:
                if text in output:
                    raise CaseFailure("%r appears in the output:\n%s" % (text, output.decode(errors="replace")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--wine", help="the loader that runs the tool, a Windows program")
    parser.add_argument("case")
    arguments = parser.parse_args()
    toolcase.TOOL = os.path.abspath(arguments.tool)
    # Files that the cases make get the same modes wherever they run; list shows them.
    os.umask(0o022)

    if arguments.wine:
        global WINE
        WINE = arguments.wine
    directives = parse(arguments.case)
    if WINE:
        for word, argument, _ in directives:
            if word == "not-under-wine":
                print("SKIP %s: %s" % (arguments.case, argument))
                return 0
        toolcase.TOOL_COMMAND = [WINE, toolcase.TOOL]
    with tempfile.TemporaryDirectory(prefix="tessim-case-") as directory:
        if WINE:
            # $TESSIM of the shell blocks: a command that starts the Windows tool.
            launcher = os.path.join(directory, ".tessim-launcher")
            with open(launcher, "w") as f:
                f.write('#!/bin/sh\nexec %s %s "$@"\n' % (shlex.quote(WINE), shlex.quote(toolcase.TOOL)))
            os.chmod(launcher, 0o755)
            toolcase.TOOL = launcher
            case_directory = os.path.join(directory, "case")
            os.mkdir(case_directory)
            directory = case_directory
        case = Case(directory)
        try:
            for number, (word, argument, text) in enumerate(directives, 1):
                try:
                    case.execute(word, argument, text)
                except CaseFailure as failure:
                    raise CaseFailure("directive %d (%s %s): %s" % (number, word, argument, failure))
            case.finish()
        except CaseFailure as failure:
            print("FAIL %s\n%s" % (arguments.case, failure))
            return 1
    print("PASS %s" % arguments.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
