/* The floor of one run of hello: the system calls hello makes on empty input
 * (one read, one write to each output stream, the exit), with no C runtime
 * at all. No program that does hello's work can start and end faster.
 *
 * x86-64 Linux only: cc -O2 -static -nostdlib -o floor floor.c */

enum { sys_read = 0, sys_write = 1, sys_exit_group = 231 };

static long call(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

static char block[64 * 1024];
static char const report[] = "Error: It is negative\n";
static char const greeting[] = "Hello, World 0         \n";

/* The kernel enters here with the stack aligned to 16 bytes, not as a call
 * would leave it. */
__attribute__((noreturn, force_align_arg_pointer)) void _start(void)
{
    call(sys_read, 0, (long)block, sizeof block);
    call(sys_write, 2, (long)report, sizeof report - 1);
    call(sys_write, 1, (long)greeting, sizeof greeting - 1);
    call(sys_exit_group, 0, 0, 0);
    __builtin_unreachable();
}
