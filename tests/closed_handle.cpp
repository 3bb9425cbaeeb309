// closed-handle WHICH PROGRAM: runs the Windows program PROGRAM with one of
// its standard handles (WHICH: stdin, stdout or stderr) invalid and the
// other two this process's own, and exits with PROGRAM's exit code. A test
// under wine cannot close a Windows program's standard handle from outside,
// as a POSIX parent closes a descriptor, so it starts the program through
// this. Exits 125 when used wrongly, 126 when PROGRAM cannot be started.

#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fputs("usage: closed-handle stdin|stdout|stderr PROGRAM\n", stderr);
        return 125;
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (strcmp(argv[1], "stdin") == 0) {
        start.hStdInput = INVALID_HANDLE_VALUE;
    }
    else if (strcmp(argv[1], "stdout") == 0) {
        start.hStdOutput = INVALID_HANDLE_VALUE;
    }
    else if (strcmp(argv[1], "stderr") == 0) {
        start.hStdError = INVALID_HANDLE_VALUE;
    }
    else {
        fprintf(stderr, "closed-handle: no standard handle is called %s\n", argv[1]);
        return 125;
    }
    char command[32768];
    snprintf(command, sizeof command, "\"%s\"", argv[2]);
    PROCESS_INFORMATION child{};
    if (CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                       &child) == 0) {
        fprintf(stderr, "closed-handle: cannot start %s (error %lu)\n", argv[2], GetLastError());
        return 126;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 126;
    GetExitCodeProcess(child.hProcess, &code);
    return static_cast<int>(code);
}
