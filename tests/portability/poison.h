// Forced before each file of the program by the portability check: the
// calls that some system hello is written for lacks (macOS, OpenBSD, older
// Android), made an error to name. The system headers come first, so that
// only the program's own code is held to the list. Linux's own calls (prctl)
// stay allowed: the sandbox that uses them is Linux's alone.
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier)
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

// Signals: macOS and OpenBSD have neither sigtimedwait nor sigwaitinfo.
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue signalfd
// Descriptors and waits that are Linux's or glibc's alone.
#pragma GCC poison ppoll pipe2 dup3 accept4 memfd_create eventfd timerfd_create epoll_create
#pragma GCC poison epoll_wait sendfile splice posix_fadvise fdatasync
// The large-file names: _FILE_OFFSET_BITS gives the plain ones 64 bits.
#pragma GCC poison lseek64 open64 off64_t _llseek
// glibc's extensions of strings and the environment.
#pragma GCC poison strchrnul memrchr rawmemchr mempcpy secure_getenv program_invocation_name
#pragma GCC poison getrandom getauxval clock_nanosleep timer_create
