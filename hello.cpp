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
static void confine() {}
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

#if defined(__linux__) && !defined(HELLO_NO_SANDBOX)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

// The kernel's name for the calling convention the filter is written for.
#if defined(__x86_64__) && defined(__LP64__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#define HELLO_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif
#endif

#ifdef HELLO_AUDIT_ARCH
// The seccomp filter: the calls the rest of the run makes, each on the one
// descriptor it is made on. The kernel runs it on every call with the call's
// number and arguments; a call not allowed here kills the process.
constexpr uint32_t call_number = offsetof(seccomp_data, nr);
constexpr uint32_t call_arch = offsetof(seccomp_data, arch);
// The low half of the 64-bit slot of the first argument, where the kernel
// reads a descriptor.
constexpr uint32_t first_argument =
    offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
// With the call's number loaded: allow the call...
#define HELLO_ALLOW(call)                                                                          \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (call), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
// ...or allow it on descriptor fd, and load the number again for the next rule.
#define HELLO_ALLOW_ON(call, fd)                                                                   \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (call), 0, 4),                                             \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),                                        \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (fd), 0, 1),                                           \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                              \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_number)
// clang-format off
constexpr sock_filter sandbox_filter[] = {
    // A call through another convention (i386 calls on x86-64) has other
    // numbers. x32's carry a high bit, so no number below can match one.
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_arch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HELLO_AUDIT_ARCH, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_number),
    HELLO_ALLOW_ON(SYS_read, 0),
#ifdef SYS__llseek
    HELLO_ALLOW_ON(SYS__llseek, 0),
#endif
    HELLO_ALLOW_ON(SYS_lseek, 0),
    HELLO_ALLOW_ON(SYS_write, 1),
    HELLO_ALLOW_ON(SYS_write, 2),
#ifdef SYS_poll
    HELLO_ALLOW(SYS_poll),
#endif
    HELLO_ALLOW(SYS_ppoll),
#ifdef SYS_ppoll_time64
    HELLO_ALLOW(SYS_ppoll_time64),
#endif
    HELLO_ALLOW(SYS_rt_sigprocmask),
    HELLO_ALLOW(SYS_rt_sigpending),
    HELLO_ALLOW(SYS_rt_sigtimedwait),
#ifdef SYS_rt_sigtimedwait_time64
    HELLO_ALLOW(SYS_rt_sigtimedwait_time64),
#endif
    // A wait stopped and continued comes back through this.
    HELLO_ALLOW(SYS_restart_syscall),
    HELLO_ALLOW(SYS_exit_group),
    HELLO_ALLOW(SYS_exit),
    // strace turns a call it fails on purpose into call -1.
    HELLO_ALLOW(UINT32_MAX),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
};
// clang-format on
#undef HELLO_ALLOW
#undef HELLO_ALLOW_ON

// Gives up every power but the calls above, before the first read. Where the
// kernel refuses (no seccomp, an emulator, a filter of the caller's that
// forbids it) the run goes on unconfined, and does all the same.
static void confine()
{
    // The kernel only reads the filter; the field is not const in C.
    sock_fprog const program{sizeof sandbox_filter / sizeof sandbox_filter[0],
                             const_cast<sock_filter*>(sandbox_filter)};
    (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    (void)prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}
#else
// No filter for this system or processor: OpenBSD's pledge("stdio") or
// FreeBSD's Capsicum would take its place in a port.
static void confine() {}
#endif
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
    confine();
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
