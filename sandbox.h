// hello's sandbox: confine() gives up every power but the three standard
// streams. On Linux it is a seccomp filter, one allowed call a line; on
// other systems it does nothing.
#pragma once

// A sanitizer's runtime makes calls of its own, at exit too, that no filter
// here allows. So a build that the compiler marks as sanitized runs
// unconfined, however it was configured.
#ifndef HELLO_NO_SANDBOX
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HELLO_NO_SANDBOX
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer) || __has_feature(hwaddress_sanitizer)
#define HELLO_NO_SANDBOX
#endif
#endif
#endif

#if defined(__linux__) && !defined(HELLO_NO_SANDBOX)
// The kernel's name for the calling convention the filter is written for. A
// Linux processor without one stops the build, rather than ship a program
// that runs unconfined without a word.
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
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define HELLO_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define HELLO_AUDIT_ARCH AUDIT_ARCH_RISCV64
#else
#error "the seccomp filter has no AUDIT_ARCH for this processor: add its line here"
#endif

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
    // numbers, so it is killed. x32's calls have bit 30 set. No call number
    // below has that bit, except -1: strace's skipped call, which the kernel
    // answers with ENOSYS and nothing else.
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
    // glibc's last words (a smashed stack, a failed fortified call) on
    // standard error, before it aborts.
    HELLO_ALLOW_ON(SYS_writev, 2),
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

// Gives up every power but the calls above, before the first read. If the
// kernel does not accept the filter (a kernel without seccomp; qemu-user,
// whose kernel never sees it; a filter of the caller's that refuses prctl),
// the program runs unconfined and behaves the same.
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
