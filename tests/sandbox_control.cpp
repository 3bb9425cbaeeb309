// The confined program's filter, held from outside. Built from hello's
// sandbox as it ships, for the same system and processor and with the same
// flags:
//
//   sandbox-control filter     the filter, an instruction a line
//   sandbox-control calls      the numbers of the calls it is asked about
//   sandbox-control getpid     confined, then a call the filter forbids
//   sandbox-control write3     confined, then a write to descriptor 3
//   sandbox-control read1      confined, then a read from descriptor 1
//
// A forbidden call must end the process by SIGSYS; a control that lives to
// say "unconfined" shows a filter that let the call through.

#include "../sandbox.h"

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    else {
        return 2;
    }
    // The filter let the call through: the test sees this line and the status.
    char line[64];
    int const size = snprintf(line, sizeof line, "unconfined: %s gave %ld\n", what, result);
    return write(1, line, static_cast<size_t>(size)) == size ? 1 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)fputs("usage: sandbox-control filter|calls|getpid|write3|read1\n", stderr);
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
