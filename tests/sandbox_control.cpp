// The confined program's filter, held from outside. Built from hello's
// sandbox as it ships, for the same system and processor and with the same
// flags:
//
//   sandbox-control filter     the filter, an instruction a line
//   sandbox-control calls      the numbers of the calls it is asked about
//   sandbox-control getpid     confined, then a call the filter forbids
//   sandbox-control write3     confined, then a write to descriptor 3
//   sandbox-control read1      confined, then a read from descriptor 1
//   sandbox-control lseek1     confined, then a seek on descriptor 1
//   sandbox-control writev1    confined, then a writev to descriptor 1, which
//                              the filter allows on descriptor 2 alone
//   sandbox-control i386write1 confined, then a write to descriptor 1 through
//                              int 0x80 (x86-64 only)
//   sandbox-control i386exit   confined, then i386's exit(1), numbered as
//                              x86-64's write (x86-64 only)
//   sandbox-control x32write1  confined, then x32's write to descriptor 1
//                              (x86-64 only)
//   sandbox-control caller-kills-prctl PROGRAM
//   sandbox-control caller-refuses-prctl PROGRAM
//                              PROGRAM under a seccomp filter of a caller's
//                              own, which kills a process for prctl or
//                              refuses it with EPERM
//   sandbox-control smash      confined, then the C library's end for a
//                              smashed stack, which glibc reports on
//                              descriptor 2 before it aborts
//
// A forbidden call must end the process by SIGSYS; a control that lives to
// say "unconfined" shows a filter that let the call through.

#include "../sandbox.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// The C library's, called by a function whose stack canary has changed.
extern "C" [[noreturn]] void __stack_chk_fail();  // NOLINT(bugprone-reserved-identifier)

namespace {

struct Call {
    char const* name;
    long number;
};

// The calls a run of hello may make after it is confined, by the names
// qemu-user's -strace gives them, and one that it must never make.
constexpr Call calls[] = {
    {"read", SYS_read},
    {"write", SYS_write},
    {"lseek", SYS_lseek},
#ifdef SYS__llseek
    {"_llseek", SYS__llseek},
#endif
#ifdef SYS_poll
    {"poll", SYS_poll},
#endif
    {"ppoll", SYS_ppoll},
#ifdef SYS_ppoll_time64
    {"ppoll_time64", SYS_ppoll_time64},
#endif
    {"rt_sigprocmask", SYS_rt_sigprocmask},
    {"rt_sigpending", SYS_rt_sigpending},
    {"rt_sigtimedwait", SYS_rt_sigtimedwait},
#ifdef SYS_rt_sigtimedwait_time64
    {"rt_sigtimedwait_time64", SYS_rt_sigtimedwait_time64},
#endif
    {"restart_syscall", SYS_restart_syscall},
    {"exit", SYS_exit},
    {"exit_group", SYS_exit_group},
    {"getpid", SYS_getpid},
};

#if defined(__x86_64__) && defined(__LP64__)
// The bit of an x32 call's number (Linux's __X32_SYSCALL_BIT, which musl's
// headers lack).
constexpr long x32_call = 0x40000000;

// A call through x86-64's second convention, i386's int 0x80: number in
// eax, arguments in ebx, ecx, edx.
long int80(long number, long first, long second, long third)
{
    long result = number;
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(first), "c"(second), "d"(third)
                 : "memory", "r8", "r9", "r10", "r11");
    return result;
}
#endif

// Confined, makes the call named what; 77 where this processor has no such
// call, 2 for a name it does not know.
int forbidden(char const* what)
{
    confine();
    char byte = 0;
    long result = 0;
    if (strcmp(what, "getpid") == 0) {
        result = syscall(SYS_getpid);
    }
    else if (strcmp(what, "write3") == 0) {
        result = write(3, "x", 1);
    }
    else if (strcmp(what, "read1") == 0) {
        result = read(1, &byte, 1);
    }
    else if (strcmp(what, "lseek1") == 0) {
        result = static_cast<long>(lseek(1, 0, SEEK_CUR));  // _llseek where there is one
    }
    else if (strcmp(what, "writev1") == 0) {
        char text[] = "x";
        iovec const one{text, 1};
        result = writev(1, &one, 1);
    }
    else if (strcmp(what, "smash") == 0) {
        // What a function whose canary was overwritten calls.
        __stack_chk_fail();
    }
#if defined(__x86_64__) && defined(__LP64__)
    else if (strcmp(what, "i386write1") == 0) {
        result = int80(4, 1, 0, 1);  // i386's write(1, NULL, 1)
    }
    else if (strcmp(what, "i386exit") == 0) {
        // i386's exit(1): its number is x86-64's write, and its first
        // argument 1, so only the filter's test of the convention stops it.
        result = int80(1, 1, 0, 0);
    }
    else if (strcmp(what, "x32write1") == 0) {
        result = syscall(x32_call | SYS_write, 1, "x", 1);
    }
#else
    else if (strcmp(what, "i386write1") == 0 || strcmp(what, "i386exit") == 0 ||
             strcmp(what, "x32write1") == 0) {
        (void)puts("skipped: only x86-64 has the i386 and x32 conventions beside its own");
        return 77;
    }
#endif
    else {
        return 2;
    }
    // The filter let the call through: the test sees this line and the status.
    char line[64];
    int const size = snprintf(line, sizeof line, "unconfined: %s gave %ld\n", what, result);
    return write(1, line, static_cast<size_t>(size)) == size ? 1 : 2;
}

// A caller's own filter, which answers prctl with action and allows every
// other call, and then program run under it.
int under_callers_filter(uint32_t action, char* program)
{
    sock_filter const filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_number),  // sandbox.h's offset of the number
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog const callers{sizeof filter / sizeof filter[0], const_cast<sock_filter*>(filter)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &callers) != 0) {
        return 2;
    }
    char* const args[] = {program, nullptr};
    execv(program, args);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "caller-kills-prctl") == 0) {
        return under_callers_filter(SECCOMP_RET_KILL_PROCESS, argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "caller-refuses-prctl") == 0) {
        return under_callers_filter(SECCOMP_RET_ERRNO | EPERM, argv[2]);
    }
    if (argc != 2) {
        (void)fputs("usage: sandbox-control filter|calls|CALL\n"
                    "       sandbox-control caller-kills-prctl|caller-refuses-prctl PROGRAM\n",
                    stderr);
        return 2;
    }
    if (strcmp(argv[1], "filter") == 0) {
        for (sock_filter const& op : sandbox_filter) {
            printf("%u %u %u %lu\n", op.code, op.jt, op.jf, static_cast<unsigned long>(op.k));
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "calls") == 0) {
        for (Call const& call : calls) {
            printf("%s %ld\n", call.name, call.number);
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    return forbidden(argv[1]);
}
