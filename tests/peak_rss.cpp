// peak_rss PROGRAM [ARG...]: runs PROGRAM with this process's descriptors
// and writes its peak resident memory in KiB to descriptor 3, then exits as
// PROGRAM did.
//
// Linux counts the memory of whatever process called exec in the peak of
// the program it starts, so a test that spawned the program itself would
// measure the test. Forked from this small process, the program's figure is
// its own.

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
        std::fputs("usage: peak_rss PROGRAM [ARG...], with descriptor 3 open\n", stderr);
        return 127;
    }
    pid_t const pid = fork();
    if (pid < 0) {
        std::perror("peak_rss: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror("peak_rss: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("peak_rss: wait4");
        return 127;
    }
    dprintf(3, "%ld\n", usage.ru_maxrss);
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WEXITSTATUS(status);
}
