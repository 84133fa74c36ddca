#!/usr/bin/env python3
"""Black-box tests of the duration-adder program.

Every case runs the built program in a fresh temporary directory: it writes
input.txt there, runs the program with that directory as its working
directory, then checks output.txt byte for byte, standard output and error,
and the exit status.

    test_duration_adder.py --program PATH [--launcher ARG]... [--line-end lf|crlf]
                           [--target-os posix|windows] [--random-cases N] [--seed S]
                           [--pipe-reads-wait-for-full-buffer]
                           [unittest arguments, e.g. a class name]

--launcher, given once per word, runs the program through an emulator (wine,
for instance). --line-end is the line end the program's text-mode output is
expected to use. Cases that only mean something on a POSIX file system are
skipped for --target-os windows, with the reason shown. The exit status is 0
when every case passed, 1 when one failed, and 77 when every case skipped.
"""

import argparse
import errno
import os
import random
import subprocess
import sys
import tempfile
import unittest

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# The exit status of a run whose every case skipped itself, as Automake and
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

    def __init__(self, status, stdout, stderr, output):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.output = output  # contents of output.txt, or None if absent


def run_program(input_bytes=None, prepare=None):
    """Run the program once in a fresh directory.

    input_bytes, when not None, becomes input.txt; prepare(directory) can lay
    out further files before the run. Standard output and error go through
    files, not pipes: helper processes of an emulator may hold inherited
    pipes open long after the program has ended.
    """
    with tempfile.TemporaryDirectory(prefix="duration-adder-test-") as scratch:
        directory = os.path.join(scratch, "run")
        os.mkdir(directory)
        if input_bytes is not None:
            with open(os.path.join(directory, "input.txt"), "wb") as f:
                f.write(input_bytes)
        if prepare is not None:
            prepare(directory)
        stdout_path = os.path.join(scratch, "stdout")
        stderr_path = os.path.join(scratch, "stderr")
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            process = subprocess.Popen(config.launcher + [config.program], cwd=directory,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                status = process.wait(timeout=120)
            except BaseException:
                process.kill()
                process.wait()
                raise
        with open(stdout_path, "rb") as f:
            stdout = f.read()
        with open(stderr_path, "rb") as f:
            stderr = f.read()
        output_path = os.path.join(directory, "output.txt")
        output = None
        if os.path.isfile(output_path):
            with open(output_path, "rb") as f:
                output = f.read()
        return Run(status, stdout, stderr, output)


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


class ProgramTestCase(unittest.TestCase):
    def assertSucceeds(self, run, parts):
        self.assertEqual(run.stderr, b"", "nothing goes to standard error on success")
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.output, output_line(parts))

    def assertFailsNaming(self, run, file_name, fragments=()):
        message = run.stderr.decode(errors="replace").replace("\r\n", "\n")
        self.assertRegex(message, r"\A[^\n]+\n\Z", "exactly one line on standard error")
        self.assertIn(file_name, message)
        for fragment in fragments:
            self.assertIn(fragment, message)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.status, 1)


class EdgeCases(ProgramTestCase):
    """Totals that carry, borrow, and change sign."""

    CASES = [
        ("worked example", "10 30 0 20 45 30", (1, 7, 15, 30)),
        ("carry through every unit into days", "23 59 59 0 0 2", (1, 0, 0, 1)),
        ("zero total", "0 0 0 0 0 0", (0, 0, 0, 0)),
        ("exactly one day", "0 0 86399 0 0 1", (1, 0, 0, 0)),
        ("whole days only", "48 0 0 0 0 0", (2, 0, 0, 0)),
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
        ("a fraction after the sixth number ignored", b"10 30 0 20 45 30.9\n", (1, 7, 15, 30)),
        ("binary junk after the sixth number ignored", b"10 30 0 20 45 30\n\x00\xff\x80junk",
         (1, 7, 15, 30)),
    ]

    def test_table(self):
        for name, data, parts in self.CASES:
            with self.subTest(name):
                self.assertSucceeds(run_program(data), parts)

    def test_longer_existing_output_is_replaced(self):
        run = run_program(b"10 30 0 20 45 30\n",
                          prepare=write_file("output.txt", b"999 99 99 99\n" * 100))
        self.assertSucceeds(run, (1, 7, 15, 30))


STALE = b"1 2 3 4\n"


class Errors(ProgramTestCase):
    """What cannot be done is reported on one line, with exit status 1."""

    # name, input.txt (None: absent), fragments the message must hold
    INPUT_CASES = [
        ("missing input file", None, ["input.txt"]),
        ("empty input file", b"", ["number 1", "missing"]),
        ("only white space", b" \n\t\r\n", ["number 1", "missing"]),
        ("five numbers", b"10 30 0 20 45\n", ["number 6", "missing"]),
        ("five numbers, the fifth ending the file", b"10 30 0 20 45", ["number 6", "missing"]),
        ("a word in third place", b"10 30 x 20 45 30\n", ["number 3", "not an integer"]),
        ("a lone minus sign last", b"10 30 0 20 45 -\n", ["number 6", "not an integer"]),
        ("a sign with a space after it", b"10 30 0 - 20 45 30\n", ["number 4", "not an integer"]),
        ("a fraction stops the next number", b"1.5 30 0 20 45 30\n",
         ["number 2", "not an integer"]),
        ("a hexadecimal prefix", b"0x10 30 0 20 45 30\n", ["number 2", "not an integer"]),
        ("one past the maximum", b"9223372036854775808 0 0 0 0 0\n", ["number 1", "fit"]),
        ("one past the minimum", b"0 0 0 -9223372036854775809 0 0\n", ["number 4", "fit"]),
        ("thirty digits", b"0 0 0 0 0 123456789012345678901234567890\n", ["number 6", "fit"]),
    ]

    def test_unreadable_input(self):
        for name, data, fragments in self.INPUT_CASES:
            with self.subTest(name):
                run = run_program(data, prepare=write_file("output.txt", STALE))
                self.assertFailsNaming(run, "input.txt", fragments)
                self.assertEqual(run.output, b"", "output.txt is emptied, no stale result")

    def test_output_created_empty_when_input_is_missing(self):
        run = run_program()
        self.assertFailsNaming(run, "input.txt")
        self.assertEqual(run.output, b"")

    def test_input_is_a_directory(self):
        run = run_program(prepare=make_directory("input.txt"))
        # Linux opens a directory and fails the first read; Windows refuses
        # to open it. Either way the system's reason is given.
        reason = [os.strerror(errno.EISDIR)] if config.target_os == "posix" else []
        self.assertFailsNaming(run, "input.txt", reason)

    def test_output_cannot_be_created(self):
        run = run_program(b"10 30 0 20 45 30\n", prepare=make_directory("output.txt"))
        self.assertFailsNaming(run, "output.txt")


UTF8_MARK = b"\xef\xbb\xbf"


class ByteOrderMarks(ProgramTestCase):
    """input.txt as Windows editors and PowerShell save it."""

    def test_utf8_mark_at_the_start_is_skipped(self):
        # Whatever a file gives without the mark, it gives with it.
        for name, data, parts in Layout.CASES:
            with self.subTest(name):
                self.assertSucceeds(run_program(UTF8_MARK + data), parts)
        for name, data, fragments in Errors.INPUT_CASES:
            if data is not None:
                with self.subTest(name):
                    run = run_program(UTF8_MARK + data)
                    self.assertFailsNaming(run, "input.txt", fragments)
                    self.assertEqual(run.output, b"")

    # name, input.txt, fragments the message must hold
    NOT_A_MARK_CASES = [
        ("a second mark", UTF8_MARK * 2 + b"10 30 0 20 45 30\n", ["number 1", "not an integer"]),
        ("a mark after white space", b" " + UTF8_MARK + b"10 30 0 20 45 30\n",
         ["number 1", "not an integer"]),
        ("a mark before the second number", b"10 " + UTF8_MARK + b"30 0 20 45 30\n",
         ["number 2", "not an integer"]),
        ("the mark's first byte only", b"\xef10 30 0 20 45 30\n", ["number 1", "not an integer"]),
        ("the mark's first two bytes", b"\xef\xbb10 30 0 20 45 30\n",
         ["number 1", "not an integer"]),
        ("the mark's first two bytes, then the end", b"\xef\xbb", ["number 1", "not an integer"]),
        ("half a little-endian UTF-16 mark", b"\xff10 30 0 20 45 30\n",
         ["number 1", "not an integer"]),
        ("half a big-endian UTF-16 mark", b"\xfe10 30 0 20 45 30\n",
         ["number 1", "not an integer"]),
        ("half a UTF-16 mark, then the rest of the UTF-8 one", b"\xff\xbb\xbf10 30 0 20 45 30\n",
         ["number 1", "not an integer"]),
        ("a UTF-16 mark after the UTF-8 one", UTF8_MARK + b"\xff\xfe1\x000\x00",
         ["number 1", "not an integer"]),
    ]

    def test_a_mark_anywhere_else_is_not_a_number(self):
        for name, data, fragments in self.NOT_A_MARK_CASES:
            with self.subTest(name):
                run = run_program(data, prepare=write_file("output.txt", STALE))
                self.assertFailsNaming(run, "input.txt", fragments)
                self.assertEqual(run.output, b"")

    UTF16_CASES = [
        ("little-endian, as PowerShell writes it",
         b"\xff\xfe" + "10 30 0 20 45 30\r\n".encode("utf-16-le")),
        ("big-endian", b"\xfe\xff" + "10 30 0 20 45 30\r\n".encode("utf-16-be")),
        ("little-endian mark alone", b"\xff\xfe"),
    ]

    def test_utf16_is_refused_by_name(self):
        for name, data in self.UTF16_CASES:
            with self.subTest(name):
                run = run_program(data, prepare=write_file("output.txt", STALE))
                self.assertFailsNaming(run, "input.txt")
                self.assertEqual(run.stderr.decode().rstrip("\r\n"),
                                 "duration-adder: input.txt: is UTF-16 text; "
                                 "save it as UTF-8 or ANSI text")
                self.assertEqual(run.output, b"")


class PosixSpecialFiles(ProgramTestCase):
    """Cases that need a POSIX file system's pipes and devices."""

    def setUp(self):
        if config.target_os == "windows":
            self.skipTest("needs a POSIX named pipe or device file")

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
            os.write(pipe_end["fd"], b"10 30 0 20 45 30\n")

        try:
            run = run_program(prepare=make_pipe)
        finally:
            os.close(pipe_end["fd"])
        self.assertSucceeds(run, (1, 7, 15, 30))

    def test_output_device_full(self):
        # The write itself is buffered; the failure appears only when the
        # stream is flushed.
        run = run_program(b"10 30 0 20 45 30\n", prepare=link_to("output.txt", "/dev/full"))
        self.assertFailsNaming(run, "output.txt")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the program to test")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word to put before the program (repeat for more words)")
    parser.add_argument("--line-end", choices=["lf", "crlf"], default="lf")
    parser.add_argument("--target-os", choices=["posix", "windows"], default="posix")
    parser.add_argument("--random-cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20261220)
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
    if not os.path.isfile(config.program):
        parser.error(f"{config.program}: no such program")
    result = unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A run in which every case skipped itself tested nothing: say so to CTest.
    if result.testsRun == len(result.skipped):
        sys.exit(SKIPPED_EXIT_STATUS)


if __name__ == "__main__":
    main()
