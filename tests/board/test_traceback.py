"""Uncaught exceptions as the board prints them: the traceback listing, outermost call
first, each entry with its file, line and block, then "Type: message"; chained exceptions
before it with their linking text; a cycle of contexts prints each exception once."""

import os
import subprocess
import tempfile

from board import BoardTest, main

THREE_CALLS = """\
def first(x):
    return second(x + 1)

def second(x):
    return third(x * 2)

def third(x):
    raise ValueError("bad value " + str(x))

print("start")
first(1)
print("not reached")
"""

CHAINED = """\
def load():
    try:
        {}["key"]
    except KeyError as e:
        raise RuntimeError("cannot load") from e

def run():
    try:
        load()
    except RuntimeError:
        raise OSError(2)

run()
"""

CYCLE = """\
a = ValueError("a")
b = KeyError("b")
a.__context__ = b
b.__context__ = a
raise a
"""

BAD_STR = """\
class Bad(Exception):
    def __str__(self):
        raise RuntimeError("no str")

def go():
    raise Bad(1)

go()
"""


class TracebackTest(BoardTest):
    def run_program(self, source):
        fd, path = tempfile.mkstemp(suffix=".py")
        with os.fdopen(fd, "w") as f:
            f.write(source)
        self.addCleanup(os.unlink, path)
        r = subprocess.run([self.emberlyn, "--clock", "virtual", "--run", path], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        return path, r

    def test_three_calls(self):
        path, r = self.run_program(THREE_CALLS)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"start\n")
        self.assertEqual(r.stderr.decode(), (
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 11, in <module>\n'
            f'  File "{path}", line 2, in first\n'
            f'  File "{path}", line 5, in second\n'
            f'  File "{path}", line 8, in third\n'
            "ValueError: bad value 4\n"))

    def test_cause_and_context(self):
        path, r = self.run_program(CHAINED)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), (
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 3, in load\n'
            "KeyError: 'key'\n"
            "\n"
            "The above exception was the direct cause of the following exception:\n"
            "\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 9, in run\n'
            f'  File "{path}", line 5, in load\n'
            "RuntimeError: cannot load\n"
            "\n"
            "During handling of the above exception, another exception occurred:\n"
            "\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 13, in <module>\n'
            f'  File "{path}", line 11, in run\n'
            "OSError: [Errno 2] No such file/directory\n"))

    def test_context_cycle_prints_each_once(self):
        path, r = self.run_program(CYCLE)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), (
            "KeyError: 'b'\n"
            "\n"
            "During handling of the above exception, another exception occurred:\n"
            "\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 5, in <module>\n'
            "ValueError: a\n"))

    def test_message_that_cannot_be_made(self):
        # the run still ends with its traceback, not in safe mode
        path, r = self.run_program(BAD_STR)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), (
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 8, in <module>\n'
            f'  File "{path}", line 6, in go\n'
            "Bad: <exception str() failed>\n"))


if __name__ == "__main__":
    main()
