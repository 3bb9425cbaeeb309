// hello: read a decimal integer from standard input, report its sign on
// standard error and greet it on standard output.
//
// Only C and system headers are used: the program is also built against C
// libraries that the C++ library's headers are not configured for.

// The platform's descriptor and signal calls, under one set of names.
#ifdef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>

using io_size = int;
static io_size read_fd(int fd, char* buf, size_t size)
{
    return _read(fd, buf, static_cast<unsigned>(size));
}
static io_size write_fd(int fd, char const* buf, size_t size)
{
    return _write(fd, buf, static_cast<unsigned>(size));
}
static void seek_back(int fd, int64_t bytes) { (void)_lseeki64(fd, -bytes, SEEK_CUR); }
// Standard input is read untranslated, so that the offset given back counts
// the bytes of the file. No number changes: the CR of a CRLF is white space
// and a Ctrl-Z cannot continue a number. The output streams stay in text mode.
static void raw_input() { (void)_setmode(0, _O_BINARY); }
static bool try_again(int /*fd*/, bool /*writing*/) { return errno == EINTR; }
// Windows has no SIGPIPE or SIGXFSZ: a failed write is only a failed write.
using Held = int;
static Held hold_signals() { return 0; }
static void release_signals(Held const& /*held*/, bool /*failed*/) {}
#else
// A 64-bit off_t on 32-bit systems too. The name is the C library's own.
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

using io_size = ssize_t;
static io_size read_fd(int fd, char* buf, size_t size) { return read(fd, buf, size); }
static io_size write_fd(int fd, char const* buf, size_t size) { return write(fd, buf, size); }
static void seek_back(int fd, int64_t bytes) { (void)lseek(fd, -bytes, SEEK_CUR); }
static void raw_input() {}
// Whether a call on fd that just failed is to be made again: it was
// interrupted, or the descriptor is one a caller left non-blocking and it
// has now become ready.
static bool try_again(int fd, bool writing)
{
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    pollfd ready{fd, writing ? short{POLLOUT} : short{POLLIN}, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A write to a pipe with no reader raises SIGPIPE, and one past the file-size
// limit SIGXFSZ; either ends the program by default. While standard error is
// written both are held off, so that its failure costs the greeting nothing.
constexpr int held_off[] = {SIGPIPE, SIGXFSZ};
using Held = sigset_t;  // the signal mask as the caller left it
static Held hold_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int const signal : held_off) {
        sigaddset(&set, signal);
    }
    Held caller{};
    (void)sigprocmask(SIG_BLOCK, &set, &caller);
    return caller;
}
// Restores the caller's mask. A write that failed may have left one of the
// two signals pending, and it is taken first; one the caller had blocked
// already is theirs, and stays.
static void release_signals(Held const& caller, bool failed)
{
    if (failed) {
        sigset_t raised;
        sigemptyset(&raised);
        for (int const signal : held_off) {
            if (sigismember(&caller, signal) == 0) {
                sigaddset(&raised, signal);
            }
        }
        timespec const now{};
        while (sigtimedwait(&raised, nullptr, &now) > 0) {
        }
    }
    (void)sigprocmask(SIG_SETMASK, &caller, nullptr);
}
#endif

#include <limits.h>
#include <string.h>

// Standard input, read in fixed blocks, so that no run of digits or white
// space is ever held whole. Every member has an initializer so that the one
// Input is initialized when the program is loaded, not when it runs.
struct Input {
    char buf[64 * 1024 + 1] = {};  // a block, and the NUL that ends it
    io_size len = 0;               // bytes in buf
    io_size pos = 0;               // next unread byte in buf
    bool at_end = false;
    int error = 0;  // the errno of a failed read, which ends the input
};

// True while a byte is left, reading the next block once the last is used
// up. The end of input is latched: asking a terminal again after its end of
// file would wait for another line.
static bool more(Input& in)
{
    if (in.pos < in.len) {
        return true;
    }
    in.pos = 0;
    in.len = 0;
    while (in.len == 0 && !in.at_end) {
        io_size const n = read_fd(0, in.buf, sizeof in.buf - 1);
        if (n < 0 && try_again(0, false)) {
            continue;
        }
        if (n < 0) {
            in.error = errno;
        }
        in.at_end = n <= 0;
        in.len = n > 0 ? n : 0;
    }
    in.buf[in.len] = '\0';
    return in.len > 0;
}

// Consumes a run of bytes from set, however many blocks it spans. strspn
// stops at the NUL after the block, and at a NUL in the input, which is in
// no set.
static void skip(Input& in, char const* set)
{
    while (more(in)) {
        in.pos += static_cast<io_size>(strspn(&in.buf[in.pos], set));
        if (in.pos < in.len) {
            return;
        }
    }
}

// Reads the number at the start of standard input as scanf("%d") does, but
// with a defined result: 0 when there is no number, the nearest limit of int
// when it does not fit. A failed read leaves its errno in error, and the
// number is then 0 too: reading stops at the first byte that cannot continue
// the number, so a read that fails always fails before the number's end was
// seen, and what had arrived may be only the start of it.
static int read_number(int& error)
{
    // In static storage, where a block costs only the pages that a read
    // fills. On the stack, its 64 KiB would be probed a page at a time on
    // every run, against stack clash, and start-up would pay for each.
    constinit static Input in;
    raw_input();
    skip(in, " \t\n\v\f\r");  // the white space of the C locale
    bool const negative = more(in) && in.buf[in.pos] == '-';
    if (more(in) && (in.buf[in.pos] == '+' || in.buf[in.pos] == '-')) {
        ++in.pos;
    }
    skip(in, "0");  // leading zeros add nothing
    // Once the magnitude is past that of INT_MIN the number can only
    // saturate; the digits after that are consumed but change nothing.
    constexpr uint64_t cap = uint64_t{INT_MAX} + 1;
    uint64_t magnitude = 0;
    while (magnitude < cap && more(in) && in.buf[in.pos] >= '0' && in.buf[in.pos] <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(in.buf[in.pos] - '0');
        ++in.pos;
    }
    skip(in, "0123456789");

    // Give back what was read past the number, so that the next reader of a
    // regular file starts right after it. A pipe or terminal cannot seek;
    // there the rest of the block is lost, as with any buffered reader.
    if (in.pos < in.len) {
        seek_back(0, in.len - in.pos);
    }
    error = in.error;
    if (error != 0) {
        return 0;
    }
    if (negative) {
        return magnitude >= cap ? INT_MIN : -static_cast<int>(magnitude);
    }
    return magnitude >= cap ? INT_MAX : static_cast<int>(magnitude);
}

// Writes all of text to fd; false, with errno set, if it cannot.
static bool write_all(int fd, char const* text, size_t size)
{
    while (size > 0) {
        io_size const n = write_fd(fd, text, size);
        if (n < 0) {
            if (try_again(fd, true)) {
                continue;
            }
            return false;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes all of text to standard error, with the signals that a broken
// standard error raises held off; false if it cannot.
static bool write_stderr(char const* text)
{
    Held const held = hold_signals();
    bool const written = write_all(2, text, strlen(text));
    release_signals(held, !written);
    return written;
}

// Says on standard error that a read or write failed, and why.
static void complain(char const* what, int error)
{
    char line[256];
    if (snprintf(line, sizeof line, "hello: %s error: %s\n", what, strerror(error)) > 0) {
        (void)write_stderr(line);
    }
}

int main()
{
    int read_error = 0;
    int const number = read_number(read_error);
    int status = 0;

    // Each line is written as one call on its descriptor, with no buffer
    // between: the report is out, and a failure to write it seen, before
    // the greeting is written.
    char const* report = number > 0 ? "Error: It is positive\n" : "Error: It is negative\n";
    if (!write_stderr(report)) {
        status = 1;  // there is nowhere left to say so
    }
    // The greeting is written with the caller's signal dispositions: a
    // pipeline whose reader has gone ends the run with SIGPIPE, as for any
    // filter.
    char greeting[32];
    int const size = snprintf(greeting, sizeof greeting, "Hello, World %-10d\n", number);
    if (!write_all(1, greeting, static_cast<size_t>(size))) {
        complain("write", errno);
        status = 1;
    }
    if (read_error != 0) {
        complain("read", read_error);
        status = 1;
    }
    return status;
}
