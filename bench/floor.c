/* The floor of one run of hello: the system calls hello makes on empty input
 * (its confinement; one read; the signals held off around the write to
 * standard error; one write to each output stream; the exit), with no C
 * runtime at all. No program that does hello's work can start and end
 * faster.
 *
 * x86-64 Linux only: cc -O2 -static -nostdlib -o floor floor.c
 *
 * bench/run gives it hello's own filter, as the build makes it, in a header
 * forced before this file that defines FLOOR_FILTER as its instructions
 * ({code, jt, jf, k}, ...). Without one the floor runs unconfined. */

enum {
    sys_read = 0,
    sys_write = 1,
    sys_rt_sigprocmask = 14,
    sys_prctl = 157,
    sys_exit_group = 231,
    sig_block = 0,
    sig_setmask = 2,
    pr_set_no_new_privs = 38,
    pr_set_seccomp = 22,
    seccomp_mode_filter = 2
};

static long call(long number, long a, long b, long c, long d)
{
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

#ifdef FLOOR_FILTER
/* struct sock_filter and struct sock_fprog, as the kernel reads them. */
struct instruction {
    unsigned short code;
    unsigned char jt;
    unsigned char jf;
    unsigned int k;
};
static struct instruction const filter[] = {FLOOR_FILTER};
static struct {
    unsigned short len;
    struct instruction const* filter;
} const program = {sizeof filter / sizeof filter[0], filter};
#endif

static char block[64 * 1024];
static char const report[] = "Error: It is negative\n";
static char const greeting[] = "Hello, World 0         \n";
/* SIGPIPE (13) and SIGXFSZ (25), as the kernel's signal mask holds them. */
static unsigned long const held = 1UL << (13 - 1) | 1UL << (25 - 1);
static unsigned long caller;

/* The kernel enters here with the stack aligned to 16 bytes, not as a call
 * would leave it. */
__attribute__((noreturn, force_align_arg_pointer)) void _start(void)
{
#ifdef FLOOR_FILTER
    call(sys_prctl, pr_set_no_new_privs, 1, 0, 0);
    call(sys_prctl, pr_set_seccomp, seccomp_mode_filter, (long)&program, 0);
#endif
    call(sys_read, 0, (long)block, sizeof block, 0);
    call(sys_rt_sigprocmask, sig_block, (long)&held, (long)&caller, sizeof held);
    call(sys_write, 2, (long)report, sizeof report - 1, 0);
    call(sys_rt_sigprocmask, sig_setmask, (long)&caller, 0, sizeof caller);
    call(sys_write, 1, (long)greeting, sizeof greeting - 1, 0);
    call(sys_exit_group, 0, 0, 0, 0);
    __builtin_unreachable();
}
