// The portability check's control: a program that names a poisoned call
// must fail it.
#include <signal.h>

int main()
{
    sigset_t set;
    sigemptyset(&set);
    timespec const now{};
    return sigtimedwait(&set, nullptr, &now);
}
