#!/usr/bin/env python3
"""Black-box tests of the duration-adder program.

Every case runs the built program in a fresh temporary directory: it writes
input.txt there, runs the program with that directory as its working
directory, then checks output.txt byte for byte, standard output and error,
and the exit status.

    test_duration_adder.py --program PATH [--launcher ARG]... [--line-end lf|crlf]
                           [--target-os posix|windows] [--random-cases N] [--seed S]
                           [--pipe-reads-wait-for-full-buffer] [--interrupted-reads-fail]
                           [--numbers-parsed-after-reading] [--coverage-counters]
                           [unittest arguments, e.g. a class name]

--launcher, given once per word, runs the program through an emulator (wine,
for instance). --line-end is the line end the program's text-mode output is
expected to use. Cases that only mean something on a POSIX file system are
skipped for --target-os windows, with the reason shown. The exit status is 0
when every case passed, 1 when one failed, and 77 when every test skipped
itself as a whole (one that skips some of its cases has run the others).
"""

import argparse
import errno
import itertools
import os
import platform
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# The shipped example; an earlier run's result, left in output.txt before a
# run that must fail; the start of every message about input.txt.
EXAMPLE = b"10 30 0 20 45 30\n"
STALE = b"1 2 3 4\n"
INPUT = "duration-adder: input.txt: "

# The exit status of a run whose every test skipped itself, as Automake and
# CTest's SKIP_RETURN_CODE take it.
SKIPPED_EXIT_STATUS = 77

# Filled in from the command line before the tests run.
config = argparse.Namespace()


def expected_split(numbers):
    """The exact total of six inputs, as the four components to be written.

    Python's integers are unbounded, so this is the arithmetic without any
    range limit: the magnitude is split and the total's sign put back on
    every component, which is what truncating division gives.
    """
    g1, h1, s1, g2, h2, s2 = numbers
    total = g1 * 3600 + h1 * 60 + s1 + g2 * 3600 + h2 * 60 + s2
    sign = -1 if total < 0 else 1
    days, rest = divmod(abs(total), 86400)
    hours, rest = divmod(rest, 3600)
    minutes, seconds = divmod(rest, 60)
    return tuple(sign * part for part in (days, hours, minutes, seconds))


def output_line(parts):
    return (" ".join(str(part) for part in parts) + config.line_end).encode()


class Run:
    """What one run of the program left behind."""

    def __init__(self, status, stdout, stderr, output, input_after):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.output = output  # contents of output.txt, or None if absent
        self.input_after = input_after  # contents of input.txt afterwards, likewise


def run_program(input_bytes=None, prepare=None, wrapper=None, file_size_limit=None, after=None,
                timeout=120):
    """Run the program once in a fresh directory.

    input_bytes, when not None, becomes input.txt; prepare(directory) can lay
    out further files before the run, and after(directory) look at them once
    it has ended (or failed to start), before the directory goes. wrapper(directory), when given, returns
    the words of a command to run the program under (a fault injector), in
    place of the launcher. file_size_limit, when not None, is the largest
    file in bytes that the program may write (RLIMIT_FSIZE). SIGXFSZ is at
    its default in the program, as a shell leaves it: Python ignores it in
    its own process, so it is reset before the exec, and the program must
    ignore it itself to see the write fail rather than be ended by it.

    Standard output and error go through files, not pipes: helper processes
    of an emulator may hold inherited pipes open long after the program has
    ended. Under a file-size limit they go through pipes, since the limit
    would cut short the program's message to a file too.
    """
    with tempfile.TemporaryDirectory(prefix="duration-adder-test-") as scratch:
        directory = os.path.join(scratch, "run")
        os.mkdir(directory)
        if input_bytes is not None:
            with open(os.path.join(directory, "input.txt"), "wb") as f:
                f.write(input_bytes)
        try:
            if prepare is not None:
                prepare(directory)
            command = (wrapper(directory) if wrapper else config.launcher) + [config.program]
            if file_size_limit is None:
                stdout, stderr, status = run_with_output_to_files(command, directory, scratch,
                                                                  timeout)
            else:
                def limit_file_size():
                    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
                process = subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=timeout,
                                         preexec_fn=limit_file_size)
                stdout, stderr, status = process.stdout, process.stderr, process.returncode
        finally:
            if after is not None:
                after(directory)
        return Run(status, stdout, stderr, *(read_if_file(os.path.join(directory, name))
                                             for name in ("output.txt", "input.txt")))


def read_if_file(path):
    """The contents of a regular file, or None where there is none."""
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run_with_output_to_files(command, directory, scratch, timeout):
    """Runs command in directory; returns its standard output, error and status."""
    stdout_path = os.path.join(scratch, "stdout")
    stderr_path = os.path.join(scratch, "stderr")
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        process = subprocess.Popen(command, cwd=directory, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        try:
            status = process.wait(timeout=timeout)
        except BaseException:
            process.kill()
            process.wait()
            raise
    with open(stdout_path, "rb") as f:
        stdout = f.read()
    with open(stderr_path, "rb") as f:
        stderr = f.read()
    return stdout, stderr, status


# The C library's text for an error number. msvcrt has its own, which Wine's
# copy gives as Windows' does; only those the cases meet are listed.
MSVCRT_REASONS = {
    errno.ENOENT: "No such file or directory",
    errno.EACCES: "Permission denied",
    errno.EPIPE: "Broken pipe",
}


def reason(code):
    if config.target_os == "windows":
        return MSVCRT_REASONS[code]
    return os.strerror(code)


# Ways to lay out a run's directory before the program starts (run_program's prepare).
def write_file(name, data):
    def prepare(directory):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return prepare


def make_directory(name):
    return lambda directory: os.mkdir(os.path.join(directory, name))


def link_to(name, target):
    return lambda directory: os.symlink(target, os.path.join(directory, name))


def hard_link_to(name, target):
    return lambda directory: os.link(os.path.join(directory, target),
                                     os.path.join(directory, name))


def output_pipe_whose_reader_leaves(directory, then=None):
    """Lays out output.txt as a named pipe whose reader goes away once the
    program has opened it, and input.txt as a pipe that is written only
    after that, so that the program cannot write before; then() runs last,
    in the same thread."""
    paths = [os.path.join(directory, name) for name in ("input.txt", "output.txt")]
    for path in paths:
        os.mkfifo(path)

    def open_and_go():
        writer = os.open(paths[0], os.O_WRONLY)  # waits for the program's open
        os.close(os.open(paths[1], os.O_RDONLY))  # likewise
        os.write(writer, EXAMPLE)
        os.close(writer)
        if then:
            then()
    threading.Thread(target=open_and_go, daemon=True).start()


def closing(redirections):
    """The words that start a program with the shell's redirections, `2>&-` say."""
    return ["sh", "-c", f'exec "$@" {redirections}', "sh"]


def is_static_elf(path):
    """Whether path is an ELF program with no program interpreter (PT_INTERP)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF":
            return False
        wide, order = header[4] == 2, "little" if header[5] == 1 else "big"
        field = (lambda at, size: int.from_bytes(header[at:at + size], order))
        table, entry_size, entries = ((field(32, 8), field(54, 2), field(56, 2)) if wide
                                      else (field(28, 4), field(42, 2), field(44, 2)))
        for number in range(entries):
            f.seek(table + number * entry_size)
            if int.from_bytes(f.read(4), order) == 3:
                return False
    return True


class ProgramTestCase(unittest.TestCase):
    def assertSucceeds(self, run, parts):
        self.assertEqual(run.stderr, b"", "nothing goes to standard error on success")
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.output, output_line(parts))

    def assertFails(self, run, message, output=b""):
        """The run failed with exactly this one line on standard error, and
        left output.txt holding output (None: not a regular file)."""
        self.assertEqual(run.stderr.decode(errors="replace").replace("\r\n", "\n"),
                         message + "\n", "exactly this one line on standard error")
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.output, output, "output.txt holds no result")

    def assertEachInputFails(self, cases):
        """Each (name, input.txt, message) case fails with that message, and
        leaves output.txt empty although an earlier result stood there."""
        for name, data, message in cases:
            with self.subTest(name):
                self.assertFails(run_program(data, prepare=write_file("output.txt", STALE)),
                                 message)


class EdgeCases(ProgramTestCase):
    """Totals that carry, borrow, and change sign."""

    CASES = [
        ("worked example", "10 30 0 20 45 30", (1, 7, 15, 30)),
        ("carry through every unit into days", "23 59 59 0 0 2", (1, 0, 0, 1)),
        ("zero total", "0 0 0 0 0 0", (0, 0, 0, 0)),
        ("exactly one day", "0 0 86399 0 0 1", (1, 0, 0, 0)),
        ("whole days only", "48 0 0 0 0 0", (2, 0, 0, 0)),
        ("negative whole days only", "-48 0 0 0 0 0", (-2, 0, 0, 0)),
        ("components of 60 or more", "25 61 61 0 0 0", (1, 2, 2, 1)),
        ("mixed signs in one duration", "1 -30 0 0 0 0", (0, 0, 30, 0)),
        ("negative total of one second", "0 0 0 0 0 -1", (0, 0, 0, -1)),
        ("larger negative second duration", "12 0 0 -13 0 0", (0, -1, 0, 0)),
        ("negative total on every component", "0 0 -90061 0 0 0", (-1, -1, -1, -1)),
        ("one second short of a day", "0 0 0 23 59 59", (0, 23, 59, 59)),
        ("negative days, positive rest", "-48 0 1 0 0 0", (-1, -23, -59, -59)),
        ("positive days, negative rest", "48 0 -1 0 0 0", (1, 23, 59, 59)),
    ]

    def test_table(self):
        for name, text, parts in self.CASES:
            with self.subTest(name):
                self.assertSucceeds(run_program((text + "\n").encode()), parts)


class Range(ProgramTestCase):
    """Every input that fits in 64 bits gives the exact total."""

    CASES = [
        ("all six at the maximum", [INT64_MAX] * 6, (781638079326975329, 9, 14, 14)),
        ("all six at the minimum", [INT64_MIN] * 6, (-781638079326975329, -11, -16, -16)),
        ("extremes cancel", [INT64_MAX, INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, INT64_MIN],
         (0, -1, -1, -1)),
        ("hours at the maximum", [INT64_MAX, 0, 0, 0, 0, 0], (384307168202282325, 7, 0, 0)),
        ("seconds at the minimum", [0, 0, INT64_MIN, 0, 0, 0],
         (-106751991167300, -15, -30, -8)),
    ]

    def test_boundaries(self):
        for name, numbers, parts in self.CASES:
            with self.subTest(name):
                self.assertEqual(expected_split(numbers), parts, "the model agrees")
                text = " ".join(str(n) for n in numbers) + "\n"
                self.assertSucceeds(run_program(text.encode()), parts)

    def test_random_inputs_against_exact_model(self):
        rng = random.Random(config.seed)
        specials = [0, 1, -1, 59, 60, -60, 3599, 3600, 86399, 86400, -86400, 1439, 1440,
                    23, 24, -24, 2**31, -(2**31), 2**62, -(2**62), INT64_MAX, INT64_MAX - 1,
                    INT64_MIN, INT64_MIN + 1, INT64_MAX // 3600, INT64_MIN // 60]
        draws = [
            lambda: rng.randint(-100, 100),
            lambda: rng.randint(-10**7, 10**7),
            lambda: rng.randint(INT64_MIN, INT64_MAX),
            lambda: rng.choice(specials),
            lambda: rng.choice(specials) + rng.randint(-2, 2),
        ]
        separators = [" ", "  ", "\t", "\n", "\r\n", " \n\t"]
        for case in range(config.random_cases):
            numbers = [draw() for draw in rng.choices(draws, k=6)]
            numbers = [min(max(n, INT64_MIN), INT64_MAX) for n in numbers]
            words = []
            for n in numbers:
                word = str(n)
                if n >= 0 and rng.random() < 0.2:
                    word = "+" + word
                words.append(word)
            text = "".join(word + rng.choice(separators) for word in words)
            with self.subTest(case=case, seed=config.seed, input=text):
                self.assertSucceeds(run_program(text.encode()), expected_split(numbers))


class Layout(ProgramTestCase):
    """How the six numbers may be written in input.txt."""

    CASES = [
        ("one number per line", b"10\n30\n0\n20\n45\n30\n", (1, 7, 15, 30)),
        ("one duration per line", b"10 30 0\n20 45 30\n", (1, 7, 15, 30)),
        ("tabs and blank lines", b"\t10\t30\t0\n\n\n20\t45\t30\n", (1, 7, 15, 30)),
        ("CRLF line ends", b"10 30 0\r\n20 45 30\r\n", (1, 7, 15, 30)),
        ("no line end after the last number", b"10 30 0 20 45 30", (1, 7, 15, 30)),
        ("leading plus signs", b"+10 +30 +0 +20 +45 +30\n", (1, 7, 15, 30)),
        ("leading zeros read as decimal", b"0 0 08 0 0 09\n", (0, 0, 0, 17)),
        ("zero-padded negative", b"-0010 0 0 0 0 0\n", (0, -10, 0, 0)),
        ("text after the sixth number ignored", b"10 30 0 20 45 30 and more 1 2 3\n",
         (1, 7, 15, 30)),
        ("binary junk after the sixth number ignored", b"10 30 0 20 45 30\n\x00\xff\x80junk",
         (1, 7, 15, 30)),
        # cmd's "copy a+b input.txt" ends the file with a Ctrl-Z, the DOS end-of-file mark,
        # and Notepad writes no line end after the last line.
        ("a Ctrl-Z ending the file, right after the sixth number", b"10 30 0\r\n20 45 30\x1a",
         (1, 7, 15, 30)),
    ] + [
        # Any white space ends the sixth number; what follows it is not read.
        (f"{name} after the sixth number, then text", b"10 30 0 20 45 30" + space + b"3e5,.x",
         (1, 7, 15, 30))
        for name, space in [("a space", b" "), ("a tab", b"\t"), ("a line feed", b"\n"),
                            ("a carriage return", b"\r"), ("a vertical tab", b"\v"),
                            ("a form feed", b"\f")]
    ]

    def test_table(self):
        for name, data, parts in self.CASES:
            with self.subTest(name):
                self.assertSucceeds(run_program(data), parts)

    def test_longer_existing_output_is_replaced(self):
        run = run_program(EXAMPLE,
                          prepare=write_file("output.txt", b"999 99 99 99\n" * 100))
        self.assertSucceeds(run, (1, 7, 15, 30))


class Errors(ProgramTestCase):
    """What cannot be done is reported on one line, with exit status 1."""

    # name, input.txt, the line on standard error
    INPUT_CASES = [
        ("empty input file", b"",
         INPUT + "number 1 (hours of the first duration) is missing"),
        ("only white space", b" \n\t\r\n",
         INPUT + "number 1 (hours of the first duration) is missing"),
        ("four numbers", b"10 30 0 20\n",
         INPUT + "number 5 (minutes of the second duration) is missing"),
        ("five numbers", b"10 30 0 20 45\n",
         INPUT + "number 6 (seconds of the second duration) is missing"),
        ("five numbers, the fifth ending the file", b"10 30 0 20 45",
         INPUT + "number 6 (seconds of the second duration) is missing"),
        ("a word in third place", b"10 30 x 20 45 30\n",
         INPUT + "number 3 (seconds of the first duration) is not an integer"),
        ("two signs", b"10 30 0 20 +-45 30\n",
         INPUT + "number 5 (minutes of the second duration) is not an integer"),
        ("a lone minus sign last", b"10 30 0 20 45 -\n",
         INPUT + "number 6 (seconds of the second duration) is not an integer"),
        ("a sign with a space after it", b"10 30 0 - 20 45 30\n",
         INPUT + "number 4 (hours of the second duration) is not an integer"),
        ("one past the maximum", b"9223372036854775808 0 0 0 0 0\n",
         INPUT + "number 1 (hours of the first duration) does not fit in a signed 64-bit integer"),
        ("one past the minimum", b"0 0 0 -9223372036854775809 0 0\n",
         INPUT + "number 4 (hours of the second duration) does not fit in a signed 64-bit integer"),
        # Where a number is both out of range and has text glued on, its
        # range is reported.
        ("one past the maximum, with a letter glued on", b"9223372036854775808x 0 0 0 0 0\n",
         INPUT + "number 1 (hours of the first duration) does not fit in a signed 64-bit integer"),
        ("thirty digits", b"0 0 0 0 0 123456789012345678901234567890\n",
         INPUT + "number 6 (seconds of the second duration) does not fit in a signed 64-bit "
         "integer"),
        # The same errors where the number ends the file, with no line end.
        ("one past the maximum, ending the file", b"0 0 0 0 0 9223372036854775808",
         INPUT + "number 6 (seconds of the second duration) does not fit in a signed 64-bit "
         "integer"),
        ("one past the minimum, ending the file", b"0 0 0 0 0 -9223372036854775809",
         INPUT + "number 6 (seconds of the second duration) does not fit in a signed 64-bit "
         "integer"),
        ("twenty digits, ending the file", b"0 0 0 0 0 99999999999999999999",
         INPUT + "number 6 (seconds of the second duration) does not fit in a signed 64-bit "
         "integer"),
        ("a word ending the file", b"10 30 0 20 45 x",
         INPUT + "number 6 (seconds of the second duration) is not an integer"),
        ("a lone plus sign ending the file", b"10 30 0 20 45 +",
         INPUT + "number 6 (seconds of the second duration) is not an integer"),
        # A Ctrl-Z as the last byte ends the file; anywhere else it is text.
        ("only a Ctrl-Z", b"\x1a",
         INPUT + "number 1 (hours of the first duration) is missing"),
        ("a Ctrl-Z ending the file, right after the fifth number", b"10 30 0 20 45\x1a",
         INPUT + "number 6 (seconds of the second duration) is missing"),
        ("a Ctrl-Z ending the file, after the fifth number and a line end",
         b"10 30 0 20 45\r\n\x1a",
         INPUT + "number 6 (seconds of the second duration) is missing"),
        ("a Ctrl-Z where the sixth number starts", b"10 30 0 20 45 \x1a30\n",
         INPUT + "number 6 (seconds of the second duration) is not an integer"),
        ("a Ctrl-Z, then a line end", b"10 30 0 20 45 \x1a\n",
         INPUT + "number 6 (seconds of the second duration) is not an integer"),
    ]

    # name, input.txt, the number that the message must blame
    GLUED_TEXT_CASES = [
        ("a decimal point", b"1.5 30 0 20 45 30\n", 1),
        ("a hexadecimal prefix", b"0x3 30 0 20 45 30\n", 1),
        ("a minus sign, as in a range", b"10-5 30 0 20 45 30\n", 1),
        ("a letter", b"10 3x 0 20 45 30\n", 2),
        ("a decimal comma", b"10 30 3,5 20 45 30\n", 3),
        ("a plus sign", b"10 30 0 20+1 45 30\n", 4),
        ("a NUL byte", b"10 30 0 20 45\x00 30\n", 5),
        ("a no-break space (UTF-8)", b"10 30 0 20 45\xc2\xa0 30\n", 5),
        ("a byte order mark", b"10 30 0 20 45" + b"\xef\xbb\xbf" + b" 30\n", 5),
        ("an exponent, ending the file", b"10 30 0 20 45 3e5", 6),
        ("a decimal comma after the sixth", b"10 30 0 20 45 30,5\n", 6),
        ("a fraction after the sixth", b"10 30 0 20 45 30.9\n", 6),
        ("letters after the sixth", b"10 30 0 20 45 30abc\n", 6),
        ("a fraction after the sixth, ending the file", b"10 30 0 20 45 30.75", 6),
        ("two Ctrl-Z ending the file: the first is text", b"10 30 0 20 45 30\x1a\x1a", 6),
        ("a Ctrl-Z before the last line end", b"10 30 0 20 45 30\x1a\r\n", 6),
        ("a largest number with a letter after it", b"9223372036854775807h 0 0 0 0 0\n", 1),
    ]
    NAMES = ["hours of the first duration", "minutes of the first duration",
             "seconds of the first duration", "hours of the second duration",
             "minutes of the second duration", "seconds of the second duration"]

    def test_text_glued_to_a_number(self):
        # The number the text is glued to is blamed, not the next one, and
        # after the sixth it is not ignored.
        self.assertEachInputFails(
            (name, data, INPUT + f"number {number} ({self.NAMES[number - 1]}) is not an integer")
            for name, data, number in self.GLUED_TEXT_CASES)

    def test_unreadable_input(self):
        self.assertEachInputFails(self.INPUT_CASES)

    # name, input.txt (None: absent), prepare, the file named, its error number
    # on POSIX and on Windows (None: the case means nothing there), what
    # output.txt holds afterwards (None: not a regular file)
    CANNOT_OPEN_CASES = [
        ("input.txt missing", None, write_file("output.txt", STALE),
         "input.txt", errno.ENOENT, errno.ENOENT, b""),
        ("input.txt missing, no output.txt before: it is created empty", None, None,
         "input.txt", errno.ENOENT, errno.ENOENT, b""),
        ("input.txt a directory", None, make_directory("input.txt"),
         "input.txt", errno.EISDIR, errno.EACCES, b""),
        ("input.txt missing and output.txt a directory: input.txt is reported", None,
         make_directory("output.txt"), "input.txt", errno.ENOENT, errno.ENOENT, None),
        ("output.txt a directory", EXAMPLE, make_directory("output.txt"),
         "output.txt", errno.EISDIR, errno.EACCES, None),
        ("output.txt in a directory that does not exist", EXAMPLE,
         link_to("output.txt", "missing/output.txt"), "output.txt", errno.ENOENT, None, None),
    ]

    # name, how output.txt leads to input.txt
    OUTPUT_IS_INPUT_CASES = [
        ("a symbolic link", link_to("output.txt", "input.txt")),
        ("a hard link", hard_link_to("output.txt", "input.txt")),
        ("a link through a folder", lambda directory: (link_to("here", ".")(directory),
                                                       link_to("output.txt", "here/input.txt")(directory))),
        # input.txt's own name must be followed too.
        ("input.txt and output.txt both symbolic links to one file", lambda directory: (
            os.rename(os.path.join(directory, "input.txt"), os.path.join(directory, "data.txt")),
            link_to("input.txt", "data.txt")(directory),
            link_to("output.txt", "data.txt")(directory))),
    ]

    def test_output_that_is_input_is_not_touched(self):
        # Emptying output.txt would empty input.txt before it is read.
        for name, prepare in self.OUTPUT_IS_INPUT_CASES:
            with self.subTest(name):
                run = run_program(EXAMPLE, prepare=prepare)
                self.assertFails(run, "duration-adder: output.txt: is the same file as input.txt",
                                 output=EXAMPLE)
                self.assertEqual(run.input_after, EXAMPLE)
        with self.subTest("a symbolic link to a missing file is not input.txt"):
            self.assertSucceeds(run_program(EXAMPLE, prepare=link_to("output.txt", "result.txt")),
                                (1, 7, 15, 30))

    # name, what is done to input.txt after the numbers are in it, whether
    # output.txt is then made a hard link to it
    LARGE_AND_LATE_CASES = [
        ("input.txt of 3 GiB, output.txt a hard link to it",
         lambda path: os.truncate(path, 3 << 30), True),
        ("input.txt dated after 2038, output.txt a hard link to it",
         lambda path: os.utime(path, (2**31 + 86400, 2**31 + 86400)), True),
        ("input.txt dated after 2038, output.txt absent",
         lambda path: os.utime(path, (2**31 + 86400, 2**31 + 86400)), False),
    ]

    def test_large_and_late_files_are_told_apart(self):
        # A 32-bit program that asks for 32-bit sizes and times cannot look
        # up a file larger than 2 GiB, or dated after 2038. The 3 GiB file
        # is sparse; it is cut short after the run, before it is read back.
        for name, change, linked in self.LARGE_AND_LATE_CASES:
            with self.subTest(name):
                seen = {}

                def lay_out(directory, change=change, linked=linked):
                    change(os.path.join(directory, "input.txt"))
                    seen["before"] = os.stat(os.path.join(directory, "input.txt")).st_size
                    if linked:
                        hard_link_to("output.txt", "input.txt")(directory)

                def look_and_cut(directory):
                    path = os.path.join(directory, "input.txt")
                    with open(path, "rb") as f:
                        seen["size"], seen["head"] = os.fstat(f.fileno()).st_size, f.read(100)
                    os.truncate(path, len(EXAMPLE))

                run = run_program(EXAMPLE, prepare=lay_out, after=look_and_cut)
                if linked:
                    self.assertFails(run, "duration-adder: output.txt: is the same file as input.txt",
                                     output=EXAMPLE)
                else:
                    self.assertSucceeds(run, (1, 7, 15, 30))
                self.assertEqual((seen["size"], seen["head"][:len(EXAMPLE)]),
                                 (seen["before"], EXAMPLE), "input.txt is as it was")

    def test_two_files_that_share_all_but_one_part_of_their_identity(self):
        # Two files are two files where one part of what names them differs:
        # one inode number on two file systems (on Windows two volumes, each
        # a drive with a serial number of its own), and inode numbers whose
        # low 32 bits are the same (overlayfs with xino sets the high ones of
        # a lower layer's file), which Windows gives as the file index's two
        # halves. The file systems are mounted where the program, and Wine's
        # server, can see them, and taken away after the run; a fresh tmpfs
        # numbers its files alike from the first. Wine knows only the drives
        # that its prefix had when its server started: the test run gives it
        # D: and E:, whose folders are mounted here.
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root and mount (util-linux) to mount the file systems")
        drives = [os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices", letter + ":")
                  for letter in "de"]
        if config.target_os == "windows" and not all(map(os.path.islink, drives)):
            self.skipTest("the Wine prefix has no drives D: and E: to mount the file systems at")
        for name in ("one inode number on two file systems",
                     "inode numbers that differ in their high 32 bits alone"):
            with self.subTest(name):
                seen, mounts = {}, []

                def mount(kind, where, options=None):
                    os.makedirs(where, exist_ok=True)
                    subprocess.run(["mount", "-t", kind, kind, where]
                                   + (["-o", options] if options else []), check=True)
                    mounts.insert(0, where)

                def lay_out(directory, name=name):
                    other = os.path.join(os.path.dirname(directory), "other")
                    if name.startswith("one"):
                        first, second = (map(os.path.realpath, drives) if config.target_os == "windows"
                                         else (os.path.join(other, "d"), os.path.join(other, "e")))
                        mount("tmpfs", first)
                        mount("tmpfs", second)
                        write_file("input.txt", EXAMPLE)(first)
                        write_file("result.txt", STALE)(second)
                        os.remove(os.path.join(directory, "input.txt"))
                        link_to("input.txt", os.path.join(first, "input.txt"))(directory)
                        link_to("output.txt", os.path.join(second, "result.txt"))(directory)
                    else:
                        lower = os.path.join(os.path.dirname(directory), "lower")
                        mount("tmpfs", lower)
                        mount("tmpfs", other)
                        write_file("filler", b"")(lower)
                        write_file("input.txt", EXAMPLE)(lower)
                        os.mkdir(os.path.join(other, "upper"))
                        write_file("output.txt", STALE)(os.path.join(other, "upper"))
                        os.mkdir(os.path.join(other, "work"))
                        mount("overlay", directory, f"lowerdir={lower},upperdir={other}/upper,"
                              f"workdir={other}/work,xino=on")
                    seen["inodes"] = [os.stat(os.path.join(directory, file)).st_ino
                                      for file in ("input.txt", "output.txt")]

                def look_and_unmount(directory, mounts=mounts):
                    seen["input"] = read_if_file(os.path.join(directory, "input.txt"))
                    seen["output"] = read_if_file(os.path.join(directory, "output.txt"))
                    for where in mounts:
                        subprocess.run(["umount", where], check=True)

                try:
                    run = run_program(EXAMPLE, prepare=lay_out, after=look_and_unmount)
                except subprocess.CalledProcessError:
                    self.skipTest("this machine lets no tmpfs or overlayfs with xino be mounted here")
                first, second = seen["inodes"]
                if first & 0xFFFFFFFF != second & 0xFFFFFFFF or (first == second) != name.startswith("one"):
                    self.skipTest(f"the file systems numbered the files {first:#x} and {second:#x}")
                run.output, run.input_after = seen["output"], seen["input"]
                self.assertSucceeds(run, (1, 7, 15, 30))
                self.assertEqual(run.input_after, EXAMPLE)

    def test_files_that_cannot_be_opened(self):
        # The reason is the system's: a wrong one, or one file's given for the
        # other's, shows here.
        for name, data, prepare, file_name, posix_errno, windows_errno, output \
                in self.CANNOT_OPEN_CASES:
            code = windows_errno if config.target_os == "windows" else posix_errno
            with self.subTest(name):
                if code is None:
                    self.skipTest("lays out output.txt as a dangling symbolic link, "
                                  "which is a POSIX file system's")
                self.assertFails(run_program(data, prepare=prepare),
                                 f"duration-adder: {file_name}: {reason(code)}", output)


class EveryByte(ProgramTestCase):
    """Each of the 256 byte values right after a number, inside the file and
    as its last byte: only the six white space bytes end the number, and a
    Ctrl-Z (the DOS end-of-file mark) where it is the last byte; a digit makes
    it longer, and every other byte (a Ctrl-Z inside the file, a NEL or a
    no-break space as ANSI text holds them included) is text glued to it."""

    WHITE_SPACE = b" \t\n\v\f\r"
    END_OF_FILE_MARK = b"\x1a"
    # the number the byte follows, input.txt before and after the byte, the
    # six numbers read where the byte ends the number, and those read where
    # it is the digit d
    PLACES = [
        (1, b"1", b" 30 0 20 45 30\n", [1, 30, 0, 20, 45, 30],
         lambda d: [int(b"1" + d), 30, 0, 20, 45, 30]),
        (6, b"10 30 0 20 45 3", b"0\n", [10, 30, 0, 20, 45, 3],
         lambda d: [10, 30, 0, 20, 45, int(b"3" + d + b"0")]),
        (6, b"10 30 0 20 45 3", b"", [10, 30, 0, 20, 45, 3],
         lambda d: [10, 30, 0, 20, 45, int(b"3" + d)]),
    ]

    def test_every_byte_after_a_number(self):
        for number, before, after, ended, lengthened in self.PLACES:
            ends_file = after == b""
            place = "ending the file" if ends_file else "inside the file"
            for value in range(256):
                byte = bytes([value])
                with self.subTest(f"byte 0x{value:02X} after number {number}, {place}"):
                    run = run_program(before + byte + after,
                                      prepare=write_file("output.txt", STALE))
                    if byte in self.WHITE_SPACE or (byte == self.END_OF_FILE_MARK and ends_file):
                        self.assertSucceeds(run, expected_split(ended))
                    elif byte.isdigit():
                        self.assertSucceeds(run, expected_split(lengthened(byte)))
                    else:
                        self.assertFails(run, INPUT + f"number {number} "
                                         f"({Errors.NAMES[number - 1]}) is not an integer")


UTF8_MARK = b"\xef\xbb\xbf"


class ByteOrderMarks(ProgramTestCase):
    """input.txt as Windows editors and PowerShell save it."""

    def test_utf8_mark_at_the_start_is_skipped(self):
        # Whatever a file gives without the mark, it gives with it.
        for name, data, parts in Layout.CASES:
            with self.subTest(name):
                self.assertSucceeds(run_program(UTF8_MARK + data), parts)
        for name, data, message in Errors.INPUT_CASES:
            with self.subTest(name):
                self.assertFails(run_program(UTF8_MARK + data), message)

    NUMBER_1 = INPUT + "number 1 (hours of the first duration) is not an integer"
    # name, input.txt, the line on standard error
    NOT_A_MARK_CASES = [
        ("a second mark", UTF8_MARK * 2 + EXAMPLE, NUMBER_1),
        ("a mark after white space", b" " + UTF8_MARK + EXAMPLE, NUMBER_1),
        ("a mark before the second number", b"10 " + UTF8_MARK + b"30 0 20 45 30\n",
         INPUT + "number 2 (minutes of the first duration) is not an integer"),
        ("the mark's first byte only", b"\xef" + EXAMPLE, NUMBER_1),
        ("the mark's first two bytes", b"\xef\xbb" + EXAMPLE, NUMBER_1),
        ("the mark's first two bytes, then the end", b"\xef\xbb", NUMBER_1),
        ("half a little-endian UTF-16 mark", b"\xff" + EXAMPLE, NUMBER_1),
        ("half a big-endian UTF-16 mark", b"\xfe" + EXAMPLE, NUMBER_1),
        ("half a UTF-16 mark, then the rest of the UTF-8 one", b"\xff\xbb\xbf" + EXAMPLE,
         NUMBER_1),
        ("a UTF-16 mark after the UTF-8 one", UTF8_MARK + b"\xff\xfe1\x000\x00", NUMBER_1),
    ]

    def test_a_mark_anywhere_else_is_not_a_number(self):
        self.assertEachInputFails(self.NOT_A_MARK_CASES)

    UTF16_CASES = [
        ("little-endian, as PowerShell writes it",
         b"\xff\xfe" + "10 30 0 20 45 30\r\n".encode("utf-16-le")),
        ("big-endian", b"\xfe\xff" + "10 30 0 20 45 30\r\n".encode("utf-16-be")),
        ("little-endian mark alone", b"\xff\xfe"),
    ]

    def test_utf16_is_refused_by_name(self):
        self.assertEachInputFails(
            (name, data, INPUT + "is UTF-16 text; save it as UTF-8 or ANSI text")
            for name, data in self.UTF16_CASES)


class PosixSpecialFiles(ProgramTestCase):
    """Cases that need a POSIX system's pipes, devices and descriptors."""

    def setUp(self):
        if config.target_os == "windows":
            self.skipTest("needs a POSIX named pipe, device file or descriptor")

    def test_nothing_is_read_after_the_sixth_number(self):
        # input.txt is a pipe whose writer stays open: a program that read on
        # past the sixth number would wait for more forever.
        if config.pipe_reads_wait_for_full_buffer:
            self.skipTest("the file streams wait for a full buffer when they read a pipe")
        pipe_end = {}

        def make_pipe(directory):
            path = os.path.join(directory, "input.txt")
            os.mkfifo(path)
            pipe_end["fd"] = os.open(path, os.O_RDWR)
            os.write(pipe_end["fd"], EXAMPLE)

        try:
            run = run_program(prepare=make_pipe)
        finally:
            os.close(pipe_end["fd"])
        self.assertSucceeds(run, (1, 7, 15, 30))

    # name, input.txt (None: absent), the message where standard error is open
    # (None: the run succeeds)
    CLOSED_DESCRIPTOR_RUNS = [
        ("a good input.txt", EXAMPLE, None),
        ("input.txt missing", None, "duration-adder: input.txt: No such file or directory"),
        ("a word in third place", b"10 30 x 20 45 30\n",
         INPUT + "number 3 (seconds of the first duration) is not an integer"),
    ]

    def check_closed_descriptor_runs(self, closed_sets, wrapper, prepare=None):
        """Each run of CLOSED_DESCRIPTOR_RUNS, with each set of descriptors
        closed by wrapper(directory, redirections), writes its line where
        input.txt is good; where it is not, it leaves output.txt empty and
        input.txt as it was, its message on standard error where that is
        open, and nowhere where it is closed."""
        for closed in closed_sets:
            redirections = " ".join(f"{fd}>&-" for fd in closed)
            for name, data, message in self.CLOSED_DESCRIPTOR_RUNS:
                with self.subTest(f"{name}, descriptors {closed} closed"):
                    def laid_out(directory):
                        write_file("output.txt", STALE)(directory)
                        if prepare:
                            prepare(directory)
                    run = run_program(data, prepare=laid_out,
                                      wrapper=lambda directory, r=redirections: wrapper(directory, r))
                    self.assertEqual(run.input_after, data, "input.txt is left as it was")
                    self.assertEqual(run.stdout, b"")
                    if message is None:
                        self.assertEqual((run.status, run.stderr, run.output),
                                         (0, b"", output_line((1, 7, 15, 30))))
                    else:
                        error = b"" if 2 in closed else (message + "\n").encode()
                        self.assertEqual((run.status, run.stderr, run.output), (1, error, b""),
                                         "output.txt is left empty")

    def test_closed_standard_descriptors(self):
        # Started with standard descriptors closed, as `2>&-` leaves them, the
        # program's files must not take their places.
        self.check_closed_descriptor_runs(
            [(0,), (1,), (2,), (0, 1, 2)],
            lambda directory, redirections: closing(redirections) + config.launcher)

    def test_closed_standard_descriptors_without_a_null_device(self):
        # The same in a root of its own that has no /dev, as a chroot or a
        # container may be: the run directory itself, holding the program
        # (and its emulator) at the paths they have outside.
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("needs unshare (util-linux) to enter a root of its own")
        enter = [unshare] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        if subprocess.run(enter + ["--root", "/", "true"], capture_output=True).returncode != 0:
            self.skipTest("this machine lets no user and mount namespace be made here")
        # The program keeps its path, the emulator is named by its own.
        emulator = [os.path.realpath(shutil.which(word) or word) for word in config.launcher[:1]]
        carried = [config.program] + emulator
        for path in carried:
            if not is_static_elf(path):
                self.skipTest(f"{path} is not a static ELF program, and a root of its own would "
                              "need its libraries")

        def carry_in(directory):
            for path in carried:
                inside = os.path.join(directory, path.lstrip("/"))
                os.makedirs(os.path.dirname(inside), exist_ok=True)
                shutil.copy(path, inside)

        self.check_closed_descriptor_runs(
            [(2,), (0, 1, 2)],
            lambda directory, redirections: closing(redirections)
            + enter + ["--root", directory, "--wd", "/"] + emulator + config.launcher[1:],
            prepare=carry_in)

    def test_output_pipe_whose_reader_has_gone(self):
        # The write must fail with the reason, not end the program by
        # SIGPIPE, nor wait for a new reader to empty the pipe.
        self.assertFails(run_program(prepare=output_pipe_whose_reader_leaves),
                         "duration-adder: output.txt: " + reason(errno.EPIPE), output=None)

    def test_output_device_full(self):
        run = run_program(EXAMPLE, prepare=link_to("output.txt", "/dev/full"))
        self.assertFails(run, "duration-adder: output.txt: " + reason(errno.ENOSPC), output=None)


class Faults(ProgramTestCase):
    """Read and write errors forced on the running program.

    strace injects an error into the program's system calls on one file
    (-P), leaving the calls on the other, and on standard error, alone; a
    file-size limit stops a write part way. Every fault must give the
    system's reason on one line, exit status 1, and an empty output.txt,
    although an earlier result stood there before the run.
    """

    def setUp(self):
        if config.target_os == "windows" or config.launcher:
            self.skipTest("faults are forced on a native Linux program only")

    def strace(self):
        """The words that run a program under strace, quietly. --quiet=all
        keeps strace's own notes, such as how it resolved a name, off the
        program's standard error. LeakSanitizer cannot run under ptrace (the
        sanitizer build's other checks can), so it is turned off."""
        strace = shutil.which("strace")
        if strace is None:
            if os.environ.get("DURATION_ADDER_REQUIRE_STRACE"):
                self.fail("strace is missing, and DURATION_ADDER_REQUIRE_STRACE is set")
            self.skipTest("needs strace to inject the fault")
        return [strace, "-f", "--quiet=all", "-o", os.devnull, "-E", "ASAN_OPTIONS=detect_leaks=0"]

    def run_with_faults(self, data, file_name, faults, file_size_limit=None, trace=None):
        """A run with the faults injected into the calls on file_name (None:
        into any call), its calls on that file traced into trace if given."""
        strace = self.strace()
        if trace is not None:
            strace[strace.index(os.devnull)] = trace

        def under_strace(directory):
            # The calls that name the file (its opens) and those on the
            # descriptor it is open on.
            injections = [word for fault in faults for word in ("-e", "inject=" + fault)]
            if file_name is None:
                return strace + injections
            path = os.path.realpath(os.path.join(directory, file_name))
            return strace + ["-P", path, "-P", file_name] + injections

        return run_program(data, prepare=write_file("output.txt", STALE), wrapper=under_strace,
                           file_size_limit=file_size_limit)

    NEITHER = ["/dev/null", "/"]
    # name, the descriptors closed, the paths whose opens the fault refuses,
    # the fault, input.txt (None: missing), and the run's status, standard
    # error and output.txt afterwards. A closed standard error must never
    # take a file, nor a message land in one.
    UNTAKEN_DESCRIPTOR_CASES = [
        ("standard error, no null device: the root folder takes it", "2>&-", ["/dev/null"],
         "openat:error=ENOENT", None, 1, b"", b""),
        ("standard error, neither: the run ends before either file opens", "2>&-", NEITHER,
         "openat:error=ENFILE", None, 1, b"", STALE),
        ("standard input, neither: input.txt takes it, and the run succeeds", "0<&-", NEITHER,
         "openat:error=ENFILE", EXAMPLE, 0, b"", b"1 7 15 30\n"),
        ("standard output, neither: output.txt takes it, and the message shows", "1>&-",
         NEITHER, "openat:error=ENFILE", None, 1,
         b"duration-adder: input.txt: No such file or directory\n", b""),
        ("standard input and error, standard input's two opens refused: standard error's "
         "null device lands below it and is moved up", "0<&- 2>&-", NEITHER,
         "openat:error=ENFILE:when=1..2", None, 1, b"", b""),
        ("all three, standard input's and output's opens refused: standard error's null "
         "device is moved up to 2, not to the lowest free descriptor, where output.txt would "
         "take 2", "0<&- 1>&- 2>&-", NEITHER, "openat:error=ENFILE:when=1..4", None, 1, b"", b""),
        ("standard output and error, standard output's two opens refused: standard error "
         "takes the null device, and the run succeeds", "1>&- 2>&-", NEITHER,
         "openat:error=ENFILE:when=1..2", EXAMPLE, 0, b"", b"1 7 15 30\n"),
    ]

    def test_closed_descriptors_that_cannot_be_taken(self):
        strace = self.strace()
        for name, closed, refused, fault, data, status, stderr, output in \
                self.UNTAKEN_DESCRIPTOR_CASES:
            with self.subTest(name):
                def refusing(directory, refused=refused, fault=fault, closed=closed):
                    paths = [word for path in refused for word in ("-P", path)]
                    return strace + paths + ["-e", "inject=" + fault] + closing(closed)
                run = run_program(data, prepare=write_file("output.txt", STALE),
                                  wrapper=refusing)
                self.assertEqual((run.status, run.stdout, run.stderr, run.output),
                                 (status, b"", stderr, output))

    def test_a_taken_descriptor_is_not_copied_again(self):
        # Standard input closed, and five descriptors allowed: the null
        # device lands on 0, where it belongs, and a copy of it would leave
        # too few for the two files.
        if config.sanitized:
            self.skipTest("the sanitizers' runtime needs descriptors of its own while the "
                          "program starts")
        run = run_program(EXAMPLE, wrapper=lambda directory: [
            "sh", "-c", 'exec 0<&- && ulimit -n 5 && exec "$@"', "sh"])
        self.assertSucceeds(run, (1, 7, 15, 30))

    # The input's first read, at most 8 KiB, ends inside a long sixth number:
    # the second read fails there.
    LONG_SIXTH_NUMBER = b"10 30 0 20 45 " + b"0" * 10000 + b"30\n"
    # name, input.txt, the fault in its reads
    READ_FAULT_CASES = [
        ("the first read fails", EXAMPLE, "read:error=EIO"),
        ("a later read fails, in the middle of a number", LONG_SIXTH_NUMBER,
         "read:error=EIO:when=2"),
        ("the reads after the mark's first byte fail", b"\xef", "read:error=EIO:when=2+"),
        ("three reads after the mark's first byte fail, then the file ends", b"\xef",
         "read:error=EIO:when=2..4"),
    ]

    def test_read_errors(self):
        for name, data, fault in self.READ_FAULT_CASES:
            with self.subTest(name):
                self.assertFails(self.run_with_faults(data, "input.txt", [fault]),
                                 INPUT + reason(errno.EIO))

    def test_read_error_in_a_number_that_does_not_fit(self):
        # A read error, not the number's range, is reported. A parser that
        # takes the digits only once they are read sets ERANGE after the
        # failed read, which then gives no reason of its own.
        data = b"10 30 0 20 45 " + b"9" * 10000 + b"30\n"
        run = self.run_with_faults(data, "input.txt", ["read:error=EIO:when=2"])
        self.assertFails(run, INPUT + ("read error" if config.numbers_parsed_after_reading
                                       else reason(errno.EIO)))

    # A call that fails and leaves errno behind, but loses no byte, is no
    # read error, even where the sixth number ends the file. libc++ reads
    # through the C library's fread, which ends the stream at an interrupted
    # read: the program reads the bytes again, discards them, and fails the
    # run with the interruption's reason.
    NO_LINE_END = b"1 2 3 4 5 6"
    # name, the fault in the calls on input.txt
    HARMLESS_FAULT_CASES = [
        ("an interrupted first read, retried", "read:error=EINTR:when=1"),
        # libc++ sizes its read buffer by a stat of the open input.txt, the
        # second stat that names it, after the one that tells it from
        # output.txt; libstdc++ makes no such stat.
        ("a failed stat of the open file, which only sizes the read buffer",
         "newfstatat,statx,fstatat64,fstat,fstat64:error=EIO:when=2"),
    ]

    def test_faults_that_lose_no_byte(self):
        for name, fault in self.HARMLESS_FAULT_CASES:
            with self.subTest(name):
                run = self.run_with_faults(self.NO_LINE_END, "input.txt", [fault])
                if "EINTR" in fault and config.interrupted_reads_fail:
                    self.assertFails(run, INPUT + reason(errno.EINTR))
                else:
                    self.assertSucceeds(run, (0, 5, 7, 9))

    def test_a_failed_heap_growth_is_no_read_error(self):
        # malloc keeps the ENOMEM of a heap growth (brk) that failed before
        # it took the memory from mmap. The input ends right after a sixth
        # number long enough for its digits to grow the heap under libc++,
        # whose number parser keeps them. The run's last growth is made to
        # fail: its brk returns the old break, as the kernel's refusal does.
        # Where the address space is laid out alike in every run, a run
        # traced first tells which brk that is and what the old break was.
        strace = self.strace()
        same_layout = self.same_layout()
        data = b"1 2 3 4 5 " + b"0" * 100000 + b"6"
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "brk")
            traced = run_program(data, wrapper=lambda directory: same_layout + strace
                                 + ["-o", trace, "-e", "trace=brk"])
            self.assertSucceeds(traced, (0, 5, 7, 9))
            with open(trace) as f:
                calls = re.findall(r"brk\((\w+)\)\s*= (0x[0-9a-f]+)", f.read())
        breaks = [int(result, 16) for _, result in calls]
        growths = [number for number in range(1, len(calls)) if calls[number][0] != "NULL"
                   and int(calls[number][0], 16) > breaks[number - 1]]
        if not growths:
            self.skipTest("the program's allocator does not grow the heap with brk")
        refused = growths[-1]
        run = run_program(data, wrapper=lambda directory: same_layout + strace + [
            "-e", f"inject=brk:retval={breaks[refused - 1]:#x}:when={refused + 1}"])
        # strace warns, before the program starts, that a value this large
        # would be cut short for a 32-bit program, which this one is not.
        run.stderr = re.sub(rb"^\S*strace: Injected return value .*\n", b"", run.stderr)
        self.assertSucceeds(run, (0, 5, 7, 9))

    # name, the faults in the calls on output.txt, the error number reported,
    # the error number of emptying output.txt again where that fails too, and
    # what output.txt holds afterwards. The file streams write with write or
    # writev, so a fault in a write is forced in both.
    WRITE_FAULT_CASES = [
        ("every write fails", ["write,writev:error=EIO"], errno.EIO, None, b""),
        ("the disk is full", ["write,writev:error=ENOSPC"], errno.ENOSPC, None, b""),
        ("the first write fails, and the later ones would succeed",
         ["write,writev:error=EIO:when=1"], errno.EIO, None, b""),
        ("the close fails", ["close:error=EIO"], errno.EIO, None, b""),
        ("the first failure is reported, not the last",
         ["write,writev:error=ENOSPC:when=1", "close:error=EIO"], errno.ENOSPC, None, b""),
        # The second open is the one that would empty the file again.
        ("the close fails, and so does emptying the file",
         ["close:error=EIO", "openat:error=EACCES:when=2"], errno.EIO, errno.EACCES,
         b"1 7 15 30\n"),
        ("a disk error, after which the file system is read-only and the file cannot be emptied",
         ["write,writev:error=EIO", "openat:error=EROFS:when=2"], errno.EIO, errno.EROFS, b""),
    ]

    # name, the file whose calls fail (None: any call), the faults, the line on standard error,
    # and what output.txt holds afterwards. Where a name cannot be looked up,
    # output.txt is not opened; where the signals of a failed write cannot be
    # ignored, nothing is written; where output.txt cannot be looked up
    # after a failed write, it is not opened again, and the message says so.
    STAT = "newfstatat,statx,fstatat64,stat64"
    LOOK_UP_FAULT_CASES = [
        ("input.txt cannot be looked up", "input.txt", [STAT + ":error=EOVERFLOW:when=1"],
         "duration-adder: input.txt: cannot tell whether output.txt is the same file ("
         + os.strerror(errno.EOVERFLOW) + ")", STALE),
        ("output.txt cannot be looked up", "output.txt", [STAT + ":error=EACCES:when=1"],
         "duration-adder: output.txt: cannot tell whether it is input.txt ("
         + os.strerror(errno.EACCES) + ")", STALE),
    ] + [
        (f"{signal_name} cannot be ignored", None, [f"rt_sigaction:error=EINVAL:when={number}"],
         "duration-adder: output.txt: cannot be written safely: its signals cannot be "
         "ignored (" + os.strerror(errno.EINVAL) + ")", b"")
        for number, signal_name in [(1, "SIGXFSZ"), (2, "SIGPIPE")]
    ] + [
        ("after a failed write, output.txt cannot be looked up", "output.txt",
         ["write,writev:error=EIO", STAT + ":error=ENOMEM:when=2+"],
         "duration-adder: output.txt: " + os.strerror(errno.EIO) + "; it could not be emptied "
         "again (" + os.strerror(errno.ENOMEM) + "), and may hold part of a line", b""),
    ]

    def test_look_up_faults(self):
        for name, file_name, faults, message, output in self.LOOK_UP_FAULT_CASES:
            with self.subTest(name):
                if file_name is None and config.sanitized:
                    self.skipTest("the sanitizers' runtime sets signal actions of its own first")
                run = self.run_with_faults(EXAMPLE, file_name, faults)
                self.assertFails(run, message, output)
                self.assertEqual(run.input_after, EXAMPLE)

    def write_failure(self, code, empty_code):
        message = "duration-adder: output.txt: " + reason(code)
        if empty_code is not None:
            message += (f"; it could not be emptied again ({reason(empty_code)}), "
                        "and may hold part of a line")
        return message

    def test_write_errors(self):
        for name, faults, code, empty_code, output in self.WRITE_FAULT_CASES:
            with self.subTest(name):
                self.assertFails(self.run_with_faults(EXAMPLE, "output.txt", faults),
                                 self.write_failure(code, empty_code), output)

    def test_output_pipe_whose_close_fails_too(self):
        # The pipe is not opened again to be emptied, which would wait for a
        # new reader, however the close failed.
        strace = self.strace()
        run = run_program(prepare=output_pipe_whose_reader_leaves, wrapper=lambda directory:
                          strace + ["-P", os.path.join(directory, "output.txt"),
                                    "-e", "inject=close:error=EIO"])
        self.assertFails(run, "duration-adder: output.txt: " + reason(errno.EPIPE), output=None)

    def test_no_later_reader_of_an_output_pipe_gets_the_line(self):
        # Once a write to the pipe has failed, the run has failed, and no
        # reader that comes after the first one has gone may get the line.
        # Every call on the pipe after the failed write is held back a
        # while, which lets a second reader in first.
        strace = self.strace()
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "trace")
            second_reader = {"done": threading.Event()}

            def read_once_the_write_failed(directory):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    with open(trace, errors="replace") as f:
                        if "EPIPE" in f.read():
                            break
                    time.sleep(0.01)
                with open(os.path.join(directory, "output.txt"), "rb") as pipe:
                    second_reader["got"] = pipe.read()
                second_reader["done"].set()

            def lay_out(directory):
                open(trace, "w").close()
                output_pipe_whose_reader_leaves(
                    directory, then=lambda: read_once_the_write_failed(directory))

            # The program's first write or writev on the pipe is the one that fails.
            run = run_program(prepare=lay_out, wrapper=lambda directory: [
                word if word != os.devnull else trace for word in strace] + [
                "-P", os.path.join(directory, "output.txt"), "-e", "trace=write,writev,close",
                "-e", "inject=write,writev:delay_enter=500000:when=2+",
                "-e", "inject=close:delay_enter=500000"])
            self.assertFails(run, "duration-adder: output.txt: " + reason(errno.EPIPE),
                             output=None)
            self.assertTrue(second_reader["done"].wait(60), "the second reader got in")
            self.assertEqual(second_reader["got"], b"", "the second reader gets nothing")

    def test_part_of_a_line_that_cannot_be_emptied_is_named(self):
        # A file-size limit stops the line part way, and the file cannot be
        # opened again to empty it (its write permission has been taken away
        # meanwhile): the part stays, and the message says so.
        if config.coverage_counters:
            self.skipTest("the limit would cut short the coverage counters written at exit")
        run = self.run_with_faults(EXAMPLE, "output.txt", ["openat:error=EACCES:when=2"],
                                   file_size_limit=5)
        self.assertFails(run, self.write_failure(errno.EFBIG, errno.EACCES), b"1 7 1")

    def test_a_regular_file_that_gives_a_pipes_reason_is_emptied(self):
        # A file system may give any reason for a failed write, a pipe's
        # among them: the part of the line that a file-size limit let through
        # is taken away all the same.
        if config.coverage_counters:
            self.skipTest("the limit would cut short the coverage counters written at exit")
        # The limit stops the first write part way; the next one, which the
        # limit would refuse, is failed with EPIPE instead. The limit holds
        # for strace too, so its trace goes to the standard error pipe.
        traced = self.run_with_faults(EXAMPLE, "output.txt", [], file_size_limit=5,
                                      trace="/dev/stderr")
        calls = self.traced_calls(traced.stderr.decode().splitlines())
        name, number = [(name, number) for _, name, _, _, number in self.numbered(calls)
                        if name in self.WRITE_CALLS][1]
        run = self.run_with_faults(EXAMPLE, "output.txt", [f"{name}:error=EPIPE:when={number}"],
                                   file_size_limit=5)
        self.assertFails(run, "duration-adder: output.txt: " + reason(errno.EPIPE))

    def test_write_stopped_by_the_file_size_limit(self):
        # Every limit short of the whole line stops the write part way, or
        # before it starts; none may leave a part of the line behind, nor
        # end the program by its signal. The line's own length is enough.
        if config.coverage_counters:
            self.skipTest("the limit would cut short the coverage counters written at exit")
        # output.txt itself, and a symbolic link to a regular file, which is
        # the file that must be emptied.
        layouts = [("output.txt", write_file("output.txt", STALE)),
                   ("a link to result.txt", lambda directory: (
                       write_file("result.txt", STALE)(directory),
                       link_to("output.txt", "result.txt")(directory)))]
        line = output_line((1, 7, 15, 30))
        for (name, lay_out), limit in itertools.product(layouts, range(len(line))):
            with self.subTest(output=name, limit=limit):
                run = run_program(EXAMPLE, prepare=lay_out, file_size_limit=limit)
                self.assertFails(run, "duration-adder: output.txt: " + reason(errno.EFBIG))
        with self.subTest(limit=len(line)):
            self.assertSucceeds(run_program(EXAMPLE, file_size_limit=len(line)), (1, 7, 15, 30))

    WRITE_CALLS = {"write", "writev", "pwrite64"}
    # One traced call: its name, its arguments and what it returned.
    TRACED_CALL = re.compile(r"^(?:\d+ +)?(\w+)\((.*)\) += (\S+)")

    def traced_calls(self, lines):
        """(name, arguments, result) of each call in strace's lines."""
        return [match.groups() for match in map(self.TRACED_CALL.match, lines) if match]

    @staticmethod
    def output_opened(calls):
        """The index of the call that opens output.txt, or None."""
        return next((index for index, (name, arguments, _) in enumerate(calls)
                     if name in ("openat", "open") and '"output.txt"' in arguments), None)

    @staticmethod
    def numbered(calls):
        """Each call with its number among the calls of its name, which is
        how strace's when= counts."""
        seen = {}
        for index, (name, arguments, result) in enumerate(calls):
            seen[name] = seen.get(name, 0) + 1
            yield index, name, arguments, result, seen[name]

    # The sweep below fails each system call of a run in turn, with an error
    # that a call of its kind can give. brk fails by leaving the break where
    # it was, so its failure returns the break before it; a call that cannot
    # fail is not failed: the exec that starts the program, the exit that
    # ends it (it does not return) and gettid. A call not named here stops
    # the sweep, so that each new kind of call gets an error chosen for it.
    SWEPT_CALL_ERRORS = {
        "openat": "EACCES", "open": "EACCES", "read": "EIO", "write": "EIO", "writev": "EIO",
        "close": "EIO", "lseek": "EINVAL", "_llseek": "EINVAL", "ioctl": "ENOTTY",
        "newfstatat": "ENOMEM", "statx": "ENOMEM", "fstatat64": "ENOMEM", "fstat": "ENOMEM",
        "fstat64": "ENOMEM", "stat64": "ENOMEM", "fcntl": "EBADF", "fcntl64": "EBADF",
        "rt_sigaction": "EINVAL", "futex": "EINVAL", "mmap": "ENOMEM", "mmap2": "ENOMEM",
        "mprotect": "ENOMEM", "munmap": "EINVAL", "arch_prctl": "EINVAL",
        "set_thread_area": "EINVAL", "set_tid_address": "EINVAL", "set_robust_list": "EINVAL",
        "rseq": "EINVAL", "prlimit64": "EINVAL", "ugetrlimit": "EINVAL", "readlink": "EACCES", "readlinkat": "EACCES",
        "getrandom": "EAGAIN",
    }
    UNFAILED_CALLS = {"execve", "exit_group", "gettid"}
    OUTPUT_KINDS = ["absent", "a regular file holding an old line", "a symbolic link to input.txt",
                    "a hard link to input.txt", "a FIFO with a reader",
                    "a FIFO whose reader has gone"]
    # How long the program is held once it has opened a FIFO whose reader
    # goes, so that the reader has gone before the program writes.
    READER_LEAVES_MICROSECONDS = 200000

    def lay_out_output(self, kind, directory, state):
        path = os.path.join(directory, "output.txt")
        if kind == "a regular file holding an old line":
            write_file("output.txt", STALE)(directory)
        elif kind == "a symbolic link to input.txt":
            os.symlink("input.txt", path)
        elif kind == "a hard link to input.txt":
            os.link(os.path.join(directory, "input.txt"), path)
        elif kind == "a FIFO with a reader":
            os.mkfifo(path)
            state["reader"] = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        elif kind == "a FIFO whose reader has gone":
            os.mkfifo(path)
            # The reader's open waits for the program's, and it then leaves.
            state["reader"] = threading.Thread(
                target=lambda: os.close(os.open(path, os.O_RDONLY)), daemon=True)
            state["reader"].start()

    def finish_output(self, directory, state):
        """What a reader of a FIFO output.txt got; a reader that is still
        waiting for the program's open, which never came, is let go."""
        reader = state.get("reader")
        if isinstance(reader, int):
            chunks = []
            while chunk := os.read(reader, 4096):
                chunks.append(chunk)
            os.close(reader)
            state["got"] = b"".join(chunks)
        elif reader is not None:
            # A writer's open lets it go, once it waits (before, there is
            # no reader for the open to find).
            deadline = time.monotonic() + 10
            while reader.is_alive() and time.monotonic() < deadline:
                try:
                    os.close(os.open(os.path.join(directory, "output.txt"),
                                     os.O_WRONLY | os.O_NONBLOCK))
                except OSError as error:
                    if error.errno != errno.ENXIO:
                        raise
                reader.join(0.01)

    def sweep_run(self, kind, injections, trace=None):
        """One run of the example under strace, with output.txt of this kind
        and these injections; returns the run and what a FIFO's reader got."""
        strace = self.strace()
        state = {}
        words = strace[:]
        if trace is not None:
            words[words.index(os.devnull)] = trace
        words += [word for injection in injections for word in ("-e", "inject=" + injection)]
        run = run_program(EXAMPLE, prepare=lambda directory: self.lay_out_output(
                              kind, directory, state),
                          wrapper=lambda directory: self.same_layout() + words,
                          after=lambda directory: self.finish_output(directory, state),
                          timeout=30)
        return run, state.get("got")

    def same_layout(self):
        """The words that lay out the program's memory alike in every run,
        so that a brk of one run is that of the next."""
        setarch = shutil.which("setarch")
        if setarch is None:
            self.skipTest("needs setarch (util-linux) to lay out every run's memory alike")
        return [setarch, platform.machine(), "--addr-no-randomize"]

    def test_the_promise_under_every_failed_call_and_every_kill(self):
        # For each kind of output.txt, every system call that the run makes
        # is failed in turn, and the run is killed at each of its writes.
        # Whatever happens, input.txt is as it was and nothing hangs; the run
        # exits 0 with the line, or 1 with one message line; a regular
        # output.txt holds no result but the whole new line, unless the
        # message says that it could not be emptied again, or the run ended
        # before output.txt was opened, which leaves it as it was; and a
        # FIFO's reader gets the whole line or nothing.
        if config.sanitized:
            self.skipTest("the sanitizers' runtime makes calls of its own, which end the run "
                          "where they fail")
        if config.coverage_counters:
            self.skipTest("the coverage counters are written with calls of their own at exit")
        runs = 0
        for kind in self.OUTPUT_KINDS:
            with tempfile.TemporaryDirectory() as scratch:
                trace = os.path.join(scratch, "trace")
                delay = self.delay_for(kind, [], None)
                self.sweep_run(kind, delay, trace)
                with open(trace, errors="replace") as f:
                    calls = self.traced_calls(f)
            opened = self.output_opened(calls)
            # The C library's start-up, up to the write protection of its
            # relocated data, runs before any code of the program's: where
            # one of its calls fails, it may end the run itself, with a
            # status and message of its own, and both files are as they were.
            start_up_end = next((index for index, (name, _, _) in enumerate(calls)
                                 if name == "mprotect"), -1)
            breaks = [result for name, _, result in calls if name == "brk"]
            for index, name, arguments, result, number in self.numbered(calls):
                if name in self.UNFAILED_CALLS:
                    continue
                if name == "brk":
                    failure = f"brk:retval={breaks[max(number - 2, 0)]}:when={number}"
                else:
                    self.assertIn(name, self.SWEPT_CALL_ERRORS,
                                  f"the sweep knows no error for {name}: add one")
                    failure = f"{name}:error={self.SWEPT_CALL_ERRORS[name]}:when={number}"
                injections = [failure] + self.delay_for(kind, calls, name)
                with self.subTest(f"output.txt {kind}, call {index + 1} failed: {name}({arguments[:60]}"):
                    run, got = self.sweep_run(kind, injections)
                    runs += 1
                    self.assertKeepsThePromise(
                        kind, run, got, before_output_opened=opened is None or index <= opened,
                        message_lost=name in self.WRITE_CALLS and arguments.startswith("2,"),
                        start_up=index <= start_up_end)
                if name in self.WRITE_CALLS:
                    kill = f"{name}:signal=SIGKILL:when={number}"
                    with self.subTest(f"output.txt {kind}, killed at call {index + 1}: {name}"):
                        run, got = self.sweep_run(kind, [kill] + self.delay_for(kind, calls, name))
                        runs += 1
                        self.assertKeepsThePromise(kind, run, got, killed=True)
        print(f"\nthe promise held in {runs} runs, each with one call failed or the run killed",
              file=sys.stderr)

    def delay_for(self, kind, calls, failed_name):
        """For a FIFO whose reader goes: the injection that holds the
        program once it has opened output.txt, on a call of another name
        than the one failed (strace takes one injection a name), and on
        every later call of that name, since a failed call may add calls
        before it (the null device opened for a descriptor taken for
        closed, say)."""
        if kind != "a FIFO whose reader has gone":
            return []
        hold = f":delay_exit={self.READER_LEAVES_MICROSECONDS}"
        if not calls:
            return ["openat" + hold + ":when=2+"]
        opened = self.output_opened(calls)
        for index, name, _, _, number in list(self.numbered(calls))[opened:]:
            if name != failed_name:
                return [f"{name}{hold if index == opened else hold.replace('exit', 'enter')}"
                        f":when={number}+"]
        return []

    def assertKeepsThePromise(self, kind, run, reader_got, before_output_opened=False,
                              message_lost=False, start_up=False, killed=False):
        line = output_line((1, 7, 15, 30))
        regular = kind in ("absent", "a regular file holding an old line")
        before = STALE if kind == "a regular file holding an old line" else None
        self.assertEqual(run.input_after, EXAMPLE, "input.txt is as it was")
        self.assertEqual(run.stdout, b"")
        if start_up and run.status not in (0, 1):
            if regular:
                self.assertEqual(run.output, before, "output.txt is as it was")
            return
        if killed:
            self.assertEqual(run.status, -signal.SIGKILL)
            if regular:
                self.assertIn(run.output, [b"", line], "output.txt is empty or holds the line")
            elif reader_got is not None:
                self.assertIn(reader_got, [b"", line], "the reader got the line or nothing")
            return
        if run.status == 0:
            self.assertEqual(run.stderr, b"")
            self.assertIn(kind, ["absent", "a regular file holding an old line",
                                 "a FIFO with a reader"], "a run succeeds only where the line lands")
            self.assertEqual(run.output if regular else reader_got, line)
            return
        self.assertEqual(run.status, 1)
        if message_lost:
            self.assertEqual(run.stderr, b"", "the message is lost with its write")
        else:
            self.assertRegex(run.stderr, rb"\Aduration-adder: [^\n]+\n\Z", "one message line")
        if regular and b"could not be emptied again" not in run.stderr:
            self.assertIn(run.output, [b""] + [before] * before_output_opened,
                          "output.txt holds no result")
        elif reader_got is not None:
            self.assertIn(reader_got, [b"", line], "the reader got the line or nothing")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the program to test")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word to put before the program (repeat for more words)")
    parser.add_argument("--line-end", choices=["lf", "crlf"], default="lf")
    parser.add_argument("--target-os", choices=["posix", "windows"], default="posix")
    parser.add_argument("--random-cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20261220)
    parser.add_argument("--coverage-counters", action="store_true",
                        help="the program writes coverage counters when it exits, which a "
                             "file-size limit would cut short")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is built with the sanitizers, whose runtime needs "
                             "descriptors of its own, so a descriptor limit is not tested")
    parser.add_argument("--interrupted-reads-fail", action="store_true",
                        help="a read that a signal interrupted fails the run, although the "
                             "bytes are read again (libc++'s file streams end at it, through "
                             "the C library's fread)")
    parser.add_argument("--numbers-parsed-after-reading", action="store_true",
                        help="the program's number parser takes a number's digits only once "
                             "they are all read (libc++'s does), so a read error within them "
                             "loses its reason")
    parser.add_argument("--pipe-reads-wait-for-full-buffer", action="store_true",
                        help="the program's file streams read a pipe until their buffer is "
                             "full (libc++'s do), so a pipe left open never ends the read")
    args, unittest_args = parser.parse_known_args()
    config.program = os.path.abspath(args.program)
    config.launcher = args.launcher
    config.line_end = {"lf": "\n", "crlf": "\r\n"}[args.line_end]
    config.target_os = args.target_os
    config.random_cases = args.random_cases
    config.seed = args.seed
    config.pipe_reads_wait_for_full_buffer = args.pipe_reads_wait_for_full_buffer
    config.coverage_counters = args.coverage_counters
    config.sanitized = args.sanitized
    config.interrupted_reads_fail = args.interrupted_reads_fail
    config.numbers_parsed_after_reading = args.numbers_parsed_after_reading
    if not os.path.isfile(config.program):
        parser.error(f"{config.program}: no such program")
    result = unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A run in which every test skipped itself tested nothing: say so to CTest.
    # result.skipped lists skipped subtests too, but a test that skipped only
    # some of its cases ran the others.
    skipped_tests = [test for test, _ in result.skipped if isinstance(test, ProgramTestCase)]
    if result.testsRun == len(skipped_tests):
        sys.exit(SKIPPED_EXIT_STATUS)


if __name__ == "__main__":
    main()
