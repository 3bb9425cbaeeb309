// hello's platform: descriptors, the wait for a non-blocking one, and the
// signals that a broken stream raises, under one set of names for Windows
// and for POSIX systems. Included first, before any other header.
#pragma once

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
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier)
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
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        for (int const signal : held_off) {
            if (sigismember(&pending, signal) == 1 && sigismember(&caller, signal) == 0) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signal);
                int taken = 0;
                (void)sigwait(&one, &taken);  // pending, so it returns at once
            }
        }
    }
    (void)sigprocmask(SIG_SETMASK, &caller, nullptr);
}
#endif
