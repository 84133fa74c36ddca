// duration-adder: adds two durations read from "input.txt" and writes the
// total as days, hours, minutes and seconds to "output.txt". README.md says
// what each file holds and what each failure gives; the comments here say
// why the code does what it does.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#ifndef _WIN32
// A file opens on the lowest free descriptor, so a program started with one
// of the standard descriptors closed (`2>&-`) would open input.txt or
// output.txt there, and a message on standard error would land in
// output.txt, or be lost in a failed write to input.txt. Standard input and
// output are taken as well, so that neither file ever sits on a standard
// descriptor, where any code that used one would read or write it.
// Before the files open, each closed one of 0, 1 and 2 is taken, in that
// order. It is opened on the null device, where a message goes nowhere;
// where there is none (a chroot or a container without /dev, or /dev mounted
// nodev), on the root folder for no reading or writing at all (O_PATH),
// which every read and write refuses. An open takes the lowest free
// descriptor, which is the one asked about unless a lower one was left
// closed; then a copy is put in its place. Where neither can be had, 0 and 1
// are left closed, and with standard error closed the run ends with status 1
// before either file opens, since a file would take it and there is nowhere
// to say why.
#ifdef O_PATH
const int nowhere_flags = O_PATH | O_DIRECTORY;
#else
const int nowhere_flags = O_RDONLY | O_DIRECTORY;
#endif
static int take_if_closed(int descriptor)
{
    if (fcntl(descriptor, F_GETFD) != -1)
        return descriptor;
    int taken = open("/dev/null", O_RDWR);
    if (taken == -1)
        taken = open("/", nowhere_flags);
    if (taken != -1 && taken < descriptor)
        taken = fcntl(taken, F_DUPFD, descriptor);
    if (taken == -1 && descriptor == 2)
        std::exit(1);
    return taken;
}
const int standard_input_guard = take_if_closed(0);
const int standard_output_guard = take_if_closed(1);
const int standard_error_guard = take_if_closed(2);
#endif

// The streams do not tell a read error alike. libstdc++ marks the stream bad,
// and retries a read that a signal interrupted. libc++ reads through the C
// library and ends the file at a failed read, leaving set only the C
// library's error indicator, which it does not show, and errno, which an
// earlier call that went on to succeed may have left set as well (malloc
// keeps the ENOMEM of a heap growth that failed before it took the memory
// from mmap). The C library's end of file tells them apart: once met, it is
// given again without reading, while a failed read is tried again. So where
// a libc++ stream has ended, it is asked for one more byte: at the end of
// the file it gives the end again and leaves errno alone; after a failed
// read it fails again, setting errno, or gets bytes, and the stream is then
// marked bad as libstdc++ marks it. A read that failed once right at the end
// and then met the end lost nothing, and is taken for the end. The reason is
// the retry's, else the failed read's, unless the number parser's ERANGE has
// replaced it since.
static void mark_a_failed_read_as_bad(std::istream &stream)
{
#ifdef _LIBCPP_VERSION
    if (!stream.eof() || stream.bad())
        return;
    const int earlier_errno = errno;
    errno = 0;
    if (stream.rdbuf()->sgetc() != EOF || errno != 0) {
        if (errno == 0 && earlier_errno != ERANGE)
            errno = earlier_errno;
        stream.setstate(std::ios::badbit);
    }
#else
    (void)stream;
#endif
}

// output.txt may be input.txt under another name: a symbolic or hard link to
// it, or a link through a folder. Creating output.txt would then empty
// input.txt before a byte of it is read, so the program tells by what the
// names lead to: on POSIX systems the device and inode number, on Windows
// the volume and file index. The answer is "different" only where it is
// known: where a name cannot be looked up, output.txt is not opened, unless
// the name is output.txt's and the file does not exist yet (a link to a
// missing file among them), or is input.txt's, which did not open for the
// same reason: neither then holds anything to lose.
enum class same_file_answer { different, same, input_unknown, output_unknown };
#ifdef _WIN32
static same_file_answer same_file(const char *input_name, const char *output_name,
                                  bool input_opened)
{
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const char *const names[] = {input_name, output_name};
    for (int i = 0; i < 2; ++i) {
        // Asked for no access at all, an open takes no share of the file and
        // reads nothing; a folder opens only with backup semantics.
        const HANDLE file = CreateFileA(
            names[i], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const bool found = file != INVALID_HANDLE_VALUE &&
                           GetFileInformationByHandle(file, &info[i]);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        if (!found) {
            const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            if (missing && (i == 1 || !input_opened))
                return same_file_answer::different;
            // The reason as an errno value, which msvcrt's strerror words:
            // a refused access as EACCES, as msvcrt maps it, a missing file
            // as ENOENT, anything else as EIO.
            errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                    : missing                                                        ? ENOENT
                                                                                     : EIO;
            return i == 0 ? same_file_answer::input_unknown : same_file_answer::output_unknown;
        }
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
                   info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
                   info[0].nFileIndexLow == info[1].nFileIndexLow
               ? same_file_answer::same
               : same_file_answer::different;
}
#else
static same_file_answer same_file(const char *input_name, const char *output_name,
                                  bool input_opened)
{
    struct stat input = {};
    struct stat output = {};
    if (stat(input_name, &input) != 0) {
        if (errno == ENOENT && !input_opened)
            return same_file_answer::different;
        return same_file_answer::input_unknown;
    }
    if (stat(output_name, &output) != 0) {
        if (errno == ENOENT)
            return same_file_answer::different;
        return same_file_answer::output_unknown;
    }
    return input.st_dev == output.st_dev && input.st_ino == output.st_ino
               ? same_file_answer::same
               : same_file_answer::different;
}
#endif

// The file streams carry the console streams' names, so main reads and writes
// them as it would the console. Both open before main runs, after the guard
// above, input first, so output.txt is created or emptied before anything is
// read. errno is kept right after each open and each look-up, before
// anything else can overwrite it, to say why one failed.
//
// output.txt has no buffer, and main writes the line to it whole, in one
// write: a buffered stream keeps what it failed to write and writes it again
// when it is closed, which would hand the line to a new reader of a pipe
// whose reader had gone, after the run had been reported as failed.
//
// input.txt is read in binary mode, so that every system sees the same bytes:
// in text mode the Windows C runtime would end the file at the first Ctrl-Z
// (0x1A) and take a number cut short there for a whole one. A carriage return
// is white space, so CRLF line ends read the same either way. output.txt
// stays in text mode, so its line ends in CRLF on Windows.
std::ifstream cin("input.txt", std::ios::binary);
const int cin_open_errno = errno;
const same_file_answer output_is_input = same_file("input.txt", "output.txt", cin.is_open());
const int same_file_errno = errno;
std::ofstream cout;
static int open_output()
{
    if (output_is_input != same_file_answer::different)
        return 0;
    cout.rdbuf()->pubsetbuf(nullptr, 0);
    cout.open("output.txt");
    return errno;
}
const int cout_open_errno = open_output();

int main()
{
    // A write past a file-size limit raises SIGXFSZ, and one to a pipe whose
    // reader has gone raises SIGPIPE; either would end the program with no
    // message, and the first with part of the line in output.txt. Ignored,
    // the write fails with EFBIG or EPIPE instead, and the write check below
    // says so; where they cannot be ignored, nothing is written.
    int signal_errno = 0;
#ifdef SIGXFSZ
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        signal_errno = errno;
#endif
#ifdef SIGPIPE
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        signal_errno = errno;
#endif
    if (!cin.is_open()) {
        std::fprintf(stderr, "duration-adder: input.txt: %s\n", std::strerror(cin_open_errno));
        return 1;
    }
    if (output_is_input == same_file_answer::input_unknown) {
        std::fprintf(stderr,
                     "duration-adder: input.txt: cannot tell whether output.txt is the same "
                     "file (%s)\n",
                     std::strerror(same_file_errno));
        return 1;
    }
    if (output_is_input == same_file_answer::output_unknown) {
        std::fprintf(stderr,
                     "duration-adder: output.txt: cannot tell whether it is input.txt (%s)\n",
                     std::strerror(same_file_errno));
        return 1;
    }
    if (output_is_input == same_file_answer::same) {
        std::fprintf(stderr, "duration-adder: output.txt: is the same file as input.txt\n");
        return 1;
    }
    if (!cout.is_open()) {
        std::fprintf(stderr, "duration-adder: output.txt: %s\n", std::strerror(cout_open_errno));
        return 1;
    }
    if (signal_errno != 0) {
        std::fprintf(stderr,
                     "duration-adder: output.txt: cannot be written safely: "
                     "its signals cannot be ignored (%s)\n",
                     std::strerror(signal_errno));
        return 1;
    }

    // Windows editors may start a UTF-8 file with a byte order mark, and
    // UTF-16 text, which PowerShell writes, would read as "not an integer"
    // while the user sees the numbers plainly, so it is named. Only the
    // first bytes are looked at. None of the marks' first bytes can start a
    // number, so a mark that breaks off leaves the stream failed, and
    // number 1 is reported as not an integer, as any other text would be; a
    // read error in the mark is left for the first number's check below to
    // report. errno is cleared before the first read, so that a read error
    // is reported with the system's reason.
    errno = 0;
    const int first = cin.peek();
    if (first == 0xEF || first == 0xFF || first == 0xFE) {
        cin.get();
        const int second = cin.get();
        if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) {
            std::fprintf(stderr, "duration-adder: input.txt: is UTF-16 text; "
                                 "save it as UTF-8 or ANSI text\n");
            return 1;
        }
        const bool utf8_mark = first == 0xEF && second == 0xBB && cin.get() == 0xBF;
        mark_a_failed_read_as_bad(cin);
        if (!utf8_mark && !cin.bad())
            cin.clear(std::ios::failbit);
    }

    const int end_of_file_mark = 0x1A; // Ctrl-Z
    std::int64_t g1 = 0, h1 = 0, s1 = 0, g2 = 0, h2 = 0, s2 = 0;
    std::int64_t *const inputs[] = {&g1, &h1, &s1, &g2, &h2, &s2};
    const char *const input_names[] = {
        "hours of the first duration",    "minutes of the first duration",
        "seconds of the first duration",  "hours of the second duration",
        "minutes of the second duration", "seconds of the second duration",
    };
    for (int i = 0; i < 6; ++i) {
        std::int64_t &input = *inputs[i];
        cin >> std::ws;
        // A Ctrl-Z where a number would start ends the file if nothing
        // follows it; otherwise it is text where the number should be.
        if (cin.peek() == end_of_file_mark) {
            cin.ignore();
            if (cin.peek() != EOF)
                cin.setstate(std::ios::failbit);
        }
        const bool at_end = cin.eof();
        if (!at_end)
            cin >> input;
        // The extraction stops at the first byte that cannot go on the
        // number, and leaves it: "30.5" would read as 30 and ".5" as the
        // next number's trouble. A number must end at white space or at the
        // end of the file, so the one byte after it is looked at. A Ctrl-Z
        // there ends it only as the file's last byte, so after a Ctrl-Z one
        // more byte is looked at (a pipe whose writer stays open is waited
        // on for it); whatever follows the mark is text glued on. Nothing
        // further is read. A number that ends the file has met the end
        // already, and where there was none, or it failed, there is nothing
        // to look at.
        bool text_follows = false;
        if (cin.good()) {
            const int next = cin.peek();
            if (next == end_of_file_mark) {
                cin.ignore();
                text_follows = cin.peek() != EOF;
            } else {
                text_follows = !(next == ' ' || (next >= '\t' && next <= '\r'));
            }
        }
        // A read error, before a number, in the middle of one or right
        // after it, shows as the stream's bad state.
        mark_a_failed_read_as_bad(cin);
        if (cin.bad()) {
            std::fprintf(stderr, "duration-adder: input.txt: %s\n",
                         errno != 0 ? std::strerror(errno) : "read error");
            return 1;
        }
        if (at_end || cin.fail() || text_follows) {
            // A failed extraction stores 0, or the nearest limit when the
            // digits are fine but the value does not fit.
            const bool out_of_range = cin.fail() &&
                                      (input == std::numeric_limits<std::int64_t>::max() ||
                                       input == std::numeric_limits<std::int64_t>::min());
            const char *const problem = at_end         ? "is missing"
                                        : out_of_range ? "does not fit in a signed 64-bit integer"
                                                       : "is not an integer";
            std::fprintf(stderr, "duration-adder: input.txt: number %d (%s) %s\n", i + 1,
                         input_names[i], problem);
            return 1;
        }
    }

    // The exact total can exceed 64 bits (six inputs near the limits, times
    // 3600), so it is carried as d whole days plus t seconds. Each input is
    // split into whole days and a rest below one day before anything is
    // multiplied, which keeps every step in range: |d| stays below 2^60 and
    // |t| below six days' seconds.
    std::int64_t d = g1 / 24 + h1 / 1440 + s1 / 86400 + g2 / 24 + h2 / 1440 + s2 / 86400;
    std::int64_t t = g1 % 24 * 3600 + h1 % 1440 * 60 + s1 % 86400 + g2 % 24 * 3600 +
                     h2 % 1440 * 60 + s2 % 86400;
    d += t / 86400;
    t -= t / 86400 * 86400;
    // Division truncates toward zero, so the days and the rest must share the
    // total's sign; move one day across where they do not.
    if (d > 0 && t < 0) {
        d -= 1;
        t += 86400;
    } else if (d < 0 && t > 0) {
        d += 1;
        t -= 86400;
    }
    const std::int64_t g = t / 3600;
    const std::int64_t h = (t - g * 3600) / 60;
    const std::int64_t s = t - g * 3600 - h * 60;

    // The line is formatted first and then written in one call, so that a
    // run that ends at any moment leaves output.txt empty or holding the
    // whole line, and a reader of a pipe gets all of it or nothing. Each
    // number takes at most 20 characters and is followed by a space or the
    // line end.
    char line[4 * 21];
    char *end = line;
    for (const std::int64_t part : {d, g, h, s}) {
        end = std::to_chars(end, line + sizeof line, part).ptr;
        *end++ = ' ';
    }
    end[-1] = '\n';

    // A write has not succeeded until the stream is flushed and closed: a
    // full disk may show only there. Whatever failed, output.txt is emptied
    // again, so that neither part of the line nor a whole one that may not
    // have reached the disk is taken for this run's result; where it cannot
    // be, the message says so. Only a regular file holds what was written: a
    // named pipe, a socket or a device holds nothing to empty, and opening a
    // pipe again would wait for a new reader. What the file is tells, not the
    // reason of the failure, which a file system may give as it likes (a
    // pipe's EPIPE for a regular file, say); where it cannot be told, the
    // file is not opened again, since that might wait for ever.
    errno = 0;
    cout.write(line, end - line).flush();
    bool write_failed = cout.fail();
    int write_errno = errno;
    cout.close();
    if (!write_failed && cout.fail()) {
        write_failed = true;
        write_errno = errno;
    }
    if (write_failed) {
        errno = 0;
#ifdef _WIN32
        const bool looked_up = true;
        const bool holds_nothing = false;
#else
        struct stat output_status = {};
        const bool looked_up = stat("output.txt", &output_status) == 0;
        const bool holds_nothing = looked_up && !S_ISREG(output_status.st_mode);
#endif
        if (looked_up && !holds_nothing)
            cout.open("output.txt");
        const bool emptied = holds_nothing || cout.is_open();
        const int empty_errno = errno;
        cout.close();
        // msvcrt's strerror gives every call the same buffer, so the first
        // reason is copied before the second is asked for; the message goes
        // out in one write.
        char write_reason[128];
        std::snprintf(write_reason, sizeof write_reason, "%s",
                      write_errno != 0 ? std::strerror(write_errno) : "write error");
        if (emptied)
            std::fprintf(stderr, "duration-adder: output.txt: %s\n", write_reason);
        else
            std::fprintf(stderr,
                         "duration-adder: output.txt: %s; it could not be emptied again (%s), "
                         "and may hold part of a line\n",
                         write_reason,
                         empty_errno != 0 ? std::strerror(empty_errno) : "open error");
        return 1;
    }
    return 0;
}
