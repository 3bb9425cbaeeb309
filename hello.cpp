// hello: read a decimal integer from standard input, report its sign on
// standard error and greet it on standard output.
//
// Only C and system headers are used: the program is also built against C
// libraries that the C++ library's headers are not configured for.

#include "platform.h"  // first: it sets how the system headers are read
#include "sandbox.h"

#include <limits.h>
#include <string.h>

// The size of one read of standard input: what a pipe can lose past the
// number at most.
constexpr int read_block = 64 * 1024;

// Standard input, read in fixed blocks, so that no run of digits or white
// space is ever held whole. Every member has an initializer so that the one
// Input is initialized when the program is loaded, not when it runs.
struct Input {
    char buf[read_block + 1] = {};  // a block, and the NUL that ends it
    io_size len = 0;                // bytes in buf
    io_size pos = 0;                // next unread byte in buf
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
    // fills. On the stack, a block would be probed a page at a time on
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
        // Nothing written of a non-empty text would be nothing forever.
        if (n == 0) {
            errno = ENOSPC;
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

// Writes to standard error that a read or write failed, and why.
static void complain(char const* what, int error)
{
    char line[256];
    if (snprintf(line, sizeof line, "hello: %s error: %s\n", what, strerror(error)) > 0) {
        (void)write_stderr(line);
    }
}

int main()
{
    confine();
    int read_error = 0;
    int const number = read_number(read_error);
    int status = 0;

    // Each line is written as one call on its descriptor, with no buffer
    // between: the report is out, and a failure to write it seen, before
    // the greeting is written.
    char const* report = number > 0 ? "Error: It is positive\n" : "Error: It is negative\n";
    if (!write_stderr(report)) {
        status = 1;  // there is nowhere left to report it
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
