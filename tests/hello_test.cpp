// Black-box tests: each case runs the built program and holds the exact
// bytes of both output streams and the exit status.

#include "run.hpp"

#include "program.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string const positive = report(1);
std::string const negative = report(0);

struct Case {
    char const* name;
    std::string input;
    std::string err;
    char const* out;
};

std::string case_name(testing::TestParamInfo<Case> const& info) { return info.param.name; }

void PrintTo(Case const& c, std::ostream* os) { *os << c.name << " on " << shown(c.input); }

class Input : public testing::TestWithParam<Case> {};

TEST_P(Input, ReportsSignAndGreets)
{
    Case const& c = GetParam();
    Result const r = run(c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, text(c.out));
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Input,
    testing::Values(
        Case{"Positive", "5\n", positive, "Hello, World 5         \n"},
        Case{"Zero", "0", negative, "Hello, World 0         \n"},
        Case{"NegativeZero", "-0", negative, "Hello, World 0         \n"},
        Case{"Negative", "-7", negative, "Hello, World -7        \n"},
        Case{"PlusSign", "+3", positive, "Hello, World 3         \n"},
        Case{"One", "1", positive, "Hello, World 1         \n"},
        Case{"MinusOne", "-1", negative, "Hello, World -1        \n"},
        Case{"BlanksThenTail", "   42abc", positive, "Hello, World 42        \n"},
        Case{"AllCWhiteSpace", " \t\n\v\f\r12\n", positive, "Hello, World 12        \n"},
        Case{"CrLfLines", "\r\n\r\n-12\r\n", negative, "Hello, World -12       \n"},
        Case{"CtrlZAfterNumber", "9\x1a", positive, "Hello, World 9         \n"},
        Case{"LeadingZeros", "000000000000000000000000042", positive, "Hello, World 42        \n"},
        Case{"NineDigits", "123456789", positive, "Hello, World 123456789 \n"},
        Case{"IntMax", "2147483647", positive, "Hello, World 2147483647\n"},
        Case{"IntMin", "-2147483648", negative, "Hello, World -2147483648\n"},
        Case{"BelowIntMax", "2147483646", positive, "Hello, World 2147483646\n"},
        Case{"AboveIntMin", "-2147483647", negative, "Hello, World -2147483647\n"},
        Case{"SlashAfterNumber", "5/", positive, "Hello, World 5         \n"},
        Case{"ColonAfterNumber", "5:", positive, "Hello, World 5         \n"},
        Case{"FirstOfSeveral", "3 4\n", positive, "Hello, World 3         \n"},
        Case{"SignAfterZeros", "0-5", negative, "Hello, World 0         \n"},
        Case{"HexStopsAtX", "0x1A", negative, "Hello, World 0         \n"},
        Case{"DecimalPoint", "2.9", positive, "Hello, World 2         \n"},
        Case{"NulAfterNumber", std::string("8\0009", 3), positive, "Hello, World 8         \n"}),
    case_name);

// What the program chooses where the number is missing or does not fit.
INSTANTIATE_TEST_SUITE_P(
    NoNumber, Input,
    testing::Values(Case{"Empty", "", negative, "Hello, World 0         \n"},
                    Case{"OnlyWhiteSpace", " \t\n", negative, "Hello, World 0         \n"},
                    Case{"Letters", "abc", negative, "Hello, World 0         \n"},
                    Case{"LoneSign", "+", negative, "Hello, World 0         \n"},
                    Case{"LoneMinus", "-\n", negative, "Hello, World 0         \n"},
                    Case{"SignThenLetter", "+x9", negative, "Hello, World 0         \n"},
                    Case{"TwoSigns", "--5", negative, "Hello, World 0         \n"},
                    Case{"MinusThenBlank", "- 5", negative, "Hello, World 0         \n"},
                    Case{"PlusThenBlank", "+ 5", negative, "Hello, World 0         \n"},
                    Case{"CtrlZFirst", "\x1a\r\n", negative, "Hello, World 0         \n"},
                    Case{"NonBreakingSpace", std::string{'\xa0', '5'}, negative,
                         "Hello, World 0         \n"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    OutOfRange, Input,
    testing::Values(
        Case{"JustAboveIntMax", "2147483648", positive, "Hello, World 2147483647\n"},
        Case{"FarAboveIntMax", std::string(200, '9'), positive, "Hello, World 2147483647\n"},
        Case{"ExactlyTwoToThe64", "18446744073709551616", positive, "Hello, World 2147483647\n"},
        Case{"JustBelowIntMin", "-2147483649", negative, "Hello, World -2147483648\n"},
        Case{"TenTimesIntMin", "-21474836479", negative, "Hello, World -2147483648\n"},
        Case{"FarBelowIntMin", std::string("-").append(200, '9'), negative,
             "Hello, World -2147483648\n"},
        Case{"LeadingZerosThenIntMax", "00000000002147483647", positive,
             "Hello, World 2147483647\n"}),
    case_name);

// A number that straddles the program's read blocks.
INSTANTIATE_TEST_SUITE_P(
    Long, Input,
    testing::Values(Case{"NumberAfterMiBOfBlanks", std::string(1 << 20, ' ') + "-42 1", negative,
                         "Hello, World -42       \n"},
                    Case{"MiBOfZerosThenDigits", std::string(1 << 20, '0') + "17x", positive,
                         "Hello, World 17        \n"}),
    case_name);

// Runs the program on a pipe that holds all of input before it starts, and
// gives in left what it left there.
Result run_on_a_full_pipe(std::string const& input, std::string& left)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < (1 << 20) ||
        write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("a pipe that holds the whole input");
    }
    close(fds[1]);
    Result r = run("", {.redirect = dup_onto(fds[0], STDIN_FILENO)});
    left = drain(fds[0]);
    close(fds[0]);
    return r;
}

// A pipe cannot give back what was read past the number: what is lost to
// the next reader is the rest of the one block that held the number's end,
// at most read_block, the program's own. The pipe holds far more than a
// block, all of it there before the program starts.
TEST(Pipe, LosesAtMostOneBlock)
{
    std::string const input = "5\n" + std::string(8 * read_block, 'x');
    std::string left;
    Result const r = run_on_a_full_pipe(input, left);
    EXPECT_EQ(r.out, greeting(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(input.size() - 2 - left.size(), read_block) << "bytes lost past the number";
    EXPECT_PRED_FORMAT2(same_bytes, left, input.substr(input.size() - left.size()))
        << "what is left is not the end";
}

// What a pipe loses is most when the number's digits end at the end of a
// block: only the next block shows that the number has ended, and the whole
// of it is lost. One row a place where the digits end: one byte before, at
// and one byte after the end of the first block. All of it is in the pipe
// before the program starts, so that every read takes a whole block.
struct Edge {
    char const* name;
    std::ptrdiff_t past_the_block;  // where the digits end, from the first block's end
};

void PrintTo(Edge const& c, std::ostream* os) { *os << c.name; }

class BlockEdge : public testing::TestWithParam<Edge> {};

TEST_P(BlockEdge, LosesAtMostOneBlock)
{
    constexpr std::size_t block = read_block;
    std::size_t const end = block + static_cast<std::size_t>(GetParam().past_the_block);
    std::string input = std::string(end - 5, ' ') + "12345\n";
    for (std::size_t i = 0; input.size() < 4 * block; ++i) {
        input +=
            static_cast<char>('a' + i % 23);  // a rest whose every tail differs from its others
    }
    std::string left;
    Result const r = run_on_a_full_pipe(input, left);
    EXPECT_EQ(r.out, greeting(12345));
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(input.size() - end - left.size(), block) << "bytes lost past the number";
    EXPECT_PRED_FORMAT2(same_bytes, left, input.substr(input.size() - left.size()))
        << "what is left is not the end";
}

INSTANTIATE_TEST_SUITE_P(Pipe, BlockEdge,
                         testing::Values(Edge{"DigitsEndOneByteBeforeABlocksEnd", -1},
                                         Edge{"DigitsEndAtABlocksEnd", 0},
                                         Edge{"DigitsEndOneByteAfterABlocksEnd", 1}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Arguments, AreIgnored)
{
    Result const plain = run("7\n");
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{"--help"}, {"-"}, {"-5"}, {"9", "-1"}, {""}}) {
        Result const r = run("7\n", {.args = args});
        EXPECT_EQ(r.err, plain.err) << args[0];
        EXPECT_EQ(r.out, plain.out) << args[0];
        EXPECT_EQ(r.status, 0) << args[0];
    }
}

TEST(Streams, SignMessageComesBeforeGreeting)
{
    Result const r = run("5\n", {.redirect = dup_onto(STDOUT_FILENO, STDERR_FILENO)});
    EXPECT_EQ(r.out, positive + text("Hello, World 5         \n"));
    EXPECT_EQ(r.status, 0);
}

// Standard streams that cannot be read or written.
struct Fault {
    char const* name;
    Redirect redirect;
    std::optional<int> report;  // the number whose sign report is still written, if any
    char const* failure;        // "read" or "write", what the program says failed
    int error;                  // and the errno it gives as the reason
    char const* out;            // the greeting that is still written, if any
    int windows_error = 0;      // the errno that Windows' C runtime gives instead, if it differs
    // The standard handle that the fault closes: a Windows program under
    // wine is started with it invalid by the closed-handle launcher, since
    // wine gives a closed descriptor's number to a file of its own.
    char const* closed_handle = nullptr;
};

std::string fault_name(testing::TestParamInfo<Fault> const& info) { return info.param.name; }

void PrintTo(Fault const& c, std::ostream* os) { *os << c.name << " on " << shown("5\n"); }

Redirect open_on(int fd, char const* path, int flags)
{
    return [=](posix_spawn_file_actions_t& fa) {
        posix_spawn_file_actions_addopen(&fa, fd, path, flags, 0);
    };
}

Redirect closed(int fd)
{
    return [=](posix_spawn_file_actions_t& fa) { posix_spawn_file_actions_addclose(&fa, fd); };
}

// A file that takes no write: a memfd sealed against writing, where write(2)
// fails with EPERM every time it is made.
Redirect sealed(int fd)
{
    return [=](posix_spawn_file_actions_t& fa) {
        static int const file = [] {
            int const f = memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            fcntl(f, F_ADD_SEALS, F_SEAL_WRITE);
            return f;
        }();
        posix_spawn_file_actions_adddup2(&fa, file, fd);
    };
}

// README row: "standard output cannot be written"
// README row: "standard error cannot be written"
// README row: "standard input cannot be read"
class BrokenStream : public testing::TestWithParam<Fault> {};

TEST_P(BrokenStream, IsReportedInStatus)
{
    Fault const& f = GetParam();
    Options options{.redirect = f.redirect};
    if (on_windows() && f.closed_handle != nullptr) {
        options = {.launcher = {target().tools + "/closed-handle.exe", f.closed_handle}};
    }
    Result const r = run("5\n", options);
    std::string err = f.report ? report(*f.report) : "";
    if (f.failure != nullptr) {
        int const error = on_windows() && f.windows_error != 0 ? f.windows_error : f.error;
        err += complaint(f.failure, error);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, text(f.out));
    EXPECT_EQ(r.status, 1);
}

// A row a case. The analyzer loses the owner of each row's std::function
// in gtest's table and calls it a leak.
// clang-format off
INSTANTIATE_TEST_SUITE_P(  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    Faults, BrokenStream,
    testing::Values(
        Fault{"StdoutFull", open_on(STDOUT_FILENO, "/dev/full", O_WRONLY),
              1, "write", ENOSPC, ""},
        Fault{"StdoutClosed", closed(STDOUT_FILENO),
              1, "write", EBADF, "", 0, "stdout"},
        Fault{"StdoutReadOnly", open_on(STDOUT_FILENO, "/dev/null", O_RDONLY),
              1, "write", EBADF, ""},
        // Under wine, msvcrt words the system's refusal as EBADF.
        Fault{"StdoutSealed", sealed(STDOUT_FILENO),
              1, "write", EPERM, "", EBADF},
        Fault{"StderrFull", open_on(STDERR_FILENO, "/dev/full", O_WRONLY),
              std::nullopt, nullptr, 0, "Hello, World 5         \n"},
        Fault{"StderrClosed", closed(STDERR_FILENO),
              std::nullopt, nullptr, 0, "Hello, World 5         \n", 0, "stderr"},
        Fault{"StdinDirectory", open_on(STDIN_FILENO, "/", O_RDONLY | O_DIRECTORY),
              0, "read", EISDIR, "Hello, World 0         \n", EINVAL},
        Fault{"StdinClosed", closed(STDIN_FILENO),
              0, "read", EBADF, "Hello, World 0         \n", 0, "stdin"}),
    fault_name);
// clang-format on

// Windows has no SIGPIPE: there a pipe with no reader is a write error. Its C
// runtime has no errno for the system's "pipe is being closed" and says EINVAL.
TEST(BrokenStream, PipeWithNoReader)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    Result const r = run("5\n", {.redirect = dup_onto(fds[1], STDOUT_FILENO)});
    close(fds[1]);
    if (on_windows()) {
        EXPECT_EQ(r.err, positive + complaint("write", EINVAL));
        EXPECT_EQ(r.status, 1);
    }
    else {
        EXPECT_EQ(r.err, positive);
        EXPECT_EQ(r.signal, SIGPIPE);
    }
}

// Only wine's own failure to start is tried again: never a run in which the
// program wrote, failed or was killed.
struct Start {
    char const* name;
    Result result;
    bool again;
};

void PrintTo(Start const& c, std::ostream* os) { *os << c.name; }

class WineStart : public testing::TestWithParam<Start> {};

TEST_P(WineStart, IsTriedAgainOnlyWhenWineFailed)
{
    EXPECT_EQ(wine_failed_to_start(GetParam().result), GetParam().again);
}

std::string const wine_failure = "wine: failed to map the shared user data: c0000018\n";

INSTANTIATE_TEST_SUITE_P(
    Harness, WineStart,
    testing::Values(
        Start{"WineFailedToStart", {.err = wine_failure, .status = 1}, true},
        Start{"ProgramFailed", {.err = positive + complaint("write", ENOSPC), .status = 1}, false},
        Start{"ProgramWroteFirst", {.out = greeting(5), .err = wine_failure, .status = 1}, false},
        Start{"ReportBeforeTheMessage", {.err = positive + wine_failure, .status = 1}, false},
        Start{"KilledBySignal", {.err = wine_failure, .status = -1, .signal = SIGPIPE}, false},
        Start{"Succeeded", {.err = wine_failure, .status = 0}, false}),
    [](auto const& info) { return std::string(info.param.name); });

// The signal mask the caller left is the caller's: the program blocks
// SIGPIPE and SIGXFSZ beside it for the report, and gives it back as it was.
// A signal the caller had blocked and sent stays blocked.
TEST(CallersMask, KeepsABlockedSignalBlocked)
{
    if (on_windows()) {
        GTEST_SKIP() << "Windows has no signal mask";
    }
    Child child({.blocked = {SIGUSR1}});
    ASSERT_TRUE(child.sleeps()) << "it never waited for input";
    child.signal(SIGUSR1);
    child.feed("5\n");
    Result const r = child.wait();
    EXPECT_EQ(r.err, positive);
    EXPECT_EQ(r.out, greeting(5));
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
}

// A SIGPIPE that a failed report raises, where the caller had blocked it, is
// left pending for the caller: it shows in the kernel's view while the
// greeting waits for room on a full pipe.
TEST(CallersMask, LeavesABlockedSigpipePending)
{
    if (on_windows()) {
        GTEST_SKIP() << "Windows has no SIGPIPE";
    }
    if (emulated()) {
        GTEST_SKIP()
            << "qemu-user holds the program's pending signals itself, out of the kernel's view";
    }
    int broken[2];
    int full[2];
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    ASSERT_EQ(pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
    std::string const block(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(full[1], block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    // Blocking again: the program's write waits for room, and the drain
    // for the program's end.
    ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);
    ASSERT_EQ(fcntl(full[0], F_SETFL, 0), 0);
    Child child({.redirect =
                     [&](posix_spawn_file_actions_t& fa) {
                         posix_spawn_file_actions_adddup2(&fa, broken[1], STDERR_FILENO);
                         posix_spawn_file_actions_adddup2(&fa, full[1], STDOUT_FILENO);
                     },
                 .blocked = {SIGPIPE}});
    close(broken[1]);
    close(full[1]);
    child.feed("5\n");
    ASSERT_TRUE(child.has_read(2));
    unsigned long const pending = std::stoul(child.status_field("SigPnd"), nullptr, 16) |
                                  std::stoul(child.status_field("ShdPnd"), nullptr, 16);
    EXPECT_NE(pending & (1UL << (SIGPIPE - 1)), 0U) << "SIGPIPE is no longer pending";
    std::string const piped = drain(full[0]);
    close(full[0]);
    Result const r = child.wait();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(piped.substr(filled), greeting(5));
    EXPECT_EQ(r.status, 1);
}

// A caller may leave O_NONBLOCK on a pipe it passes on; then "nothing yet"
// and "not now" are no errors, and the program waits for its input, and
// only for that. Standard output is a pipe, which is always ready to write.
struct Slow {
    char const* name;
    std::vector<std::string> parts;  // written a while apart
    bool held_open;                  // the writer keeps its end open until the program has ended
    int number;
};

std::string slow_name(testing::TestParamInfo<Slow> const& info) { return info.param.name; }

void PrintTo(Slow const& c, std::ostream* os)
{
    *os << c.name << " on";
    for (std::string const& part : c.parts) {
        *os << " " << shown(part);
    }
}

class NonBlocking : public testing::TestWithParam<Slow> {};

TEST_P(NonBlocking, InputFromASlowWriter)
{
    Slow const& c = GetParam();
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Child child({.redirect = [&](posix_spawn_file_actions_t& fa) {
        dup_onto(in[0], STDIN_FILENO)(fa);
        dup_onto(out[1], STDOUT_FILENO)(fa);
    }});
    close(in[0]);
    close(out[1]);
    for (std::string const& part : c.parts) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    if (!c.held_open) {
        close(in[1]);
    }
    Result const r = child.wait();
    if (c.held_open) {
        close(in[1]);
    }
    EXPECT_FALSE(r.timed_out) << "it went on waiting";
    EXPECT_EQ(r.err, report(c.number));
    EXPECT_EQ(drain(out[0]), greeting(c.number));
    close(out[0]);
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Pipe, NonBlocking,
                         testing::Values(Slow{"LineInParts", {"", "12", "34\n"}, false, 1234},
                                         Slow{"EndOfInputEndsTheNumber", {"12", "34"}, false, 1234},
                                         Slow{"EndOfInputWithNoNumber", {" ", ""}, false, 0},
                                         Slow{"WriterStaysOpen", {"7\n"}, true, 7}),
                         slow_name);

// The wait for input sleeps: the CPU time of a run whose input comes half a
// second late is about that of a run whose input is there at once. This
// holds how the program waits, not how fast it is.
TEST(NonBlockingWait, SleepsUntilInputComes)
{
    constexpr auto delay = 500ms;
    double cpu[2] = {};
    for (bool const late : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        Child child({.redirect = dup_onto(fds[0], STDIN_FILENO)});
        close(fds[0]);
        if (late) {
            std::this_thread::sleep_for(delay);
        }
        ASSERT_EQ(write(fds[1], "5\n", 2), 2);
        close(fds[1]);
        Result const r = child.wait();
        ASSERT_EQ(r.out, greeting(5));
        cpu[late ? 1 : 0] = r.cpu_seconds;
    }
    EXPECT_LT(cpu[1] - cpu[0], 0.1 * std::chrono::duration<double>(delay).count())
        << "it spun while it waited";
}

// With no descriptor to spare, poll(2) itself fails (EINVAL): the wait
// cannot be made, and that is the read's failure.
TEST(NonBlockingWait, ThatFailsIsAReadError)
{
    if (emulated()) {
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    }
    if (prlimit_path[0] == '\0') {
        GTEST_SKIP() << "prlimit is not installed (Debian: apt-get install util-linux)";
    }
    Options const no_descriptors{.prefix = {prlimit_path, "--nofile=0"}};
    if (run("5\n", no_descriptors).err.find("error while loading shared libraries") !=
        std::string::npos) {
        GTEST_SKIP() << "the program is linked dynamically, and its loader needs a descriptor";
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    Options options = no_descriptors;
    options.redirect = dup_onto(fds[0], STDIN_FILENO);
    Result const r = [&] {
        Child child(options);
        return child.wait();  // the writer's end is still open: no end of input
    }();
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(r.timed_out) << "it went on waiting";
    EXPECT_EQ(r.err, negative + complaint("read", EINVAL));
    EXPECT_EQ(r.out, greeting(0));
    EXPECT_EQ(r.status, 1);
}

// A read of a socket with a receive timeout that a stop and continue
// interrupt fails with EINTR rather than being restarted by the kernel; it
// is made again, and the number that comes after is the one read.
TEST(Interrupted, ReadIsMadeAgain)
{
    if (emulated()) {
        GTEST_SKIP() << "the emulator's own waits cannot be told from the program's read";
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval const timeout{60, 0};
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    Child child({.redirect = dup_onto(fds[0], STDIN_FILENO)});
    close(fds[0]);
    ASSERT_TRUE(child.sleeps()) << "it never waited for input";
    child.signal(SIGSTOP);
    std::this_thread::sleep_for(50ms);
    child.signal(SIGCONT);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(fds[1], "5\n", 2), 2);
    close(fds[1]);
    Result const r = child.wait();
    EXPECT_EQ(r.err, positive);
    EXPECT_EQ(r.out, greeting(5));
    EXPECT_EQ(r.status, 0);
}

TEST(NonBlocking, OutputToAFullPipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string const block(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(errno, EAGAIN);

    Child child({.redirect = dup_onto(fds[1], STDOUT_FILENO)});
    close(fds[1]);
    child.feed("5\n");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, 0), 0);
    std::string const piped = drain(fds[0]);
    close(fds[0]);
    Result const r = child.wait();
    EXPECT_EQ(r.err, positive);
    ASSERT_EQ(piped.size(), filled + greeting(5).size());
    EXPECT_EQ(piped.substr(filled), greeting(5));
    EXPECT_EQ(r.status, 0);
}

// With a regular file on standard input, what the program does not read is
// left for the next reader of the same open file. The file is read as the
// bytes it holds, on every platform.
struct Rest {
    char const* name;
    std::string file;
    int number;
    std::string rest;
};

std::string rest_name(testing::TestParamInfo<Rest> const& info) { return info.param.name; }

void PrintTo(Rest const& c, std::ostream* os)
{
    *os << c.name << " on a file of " << shown(c.file);
}

class RegularFile : public testing::TestWithParam<Rest> {};

TEST_P(RegularFile, KeepsWhatFollowsTheNumber)
{
    Rest const& c = GetParam();
    int const fd = file_holding(c.file);

    Result const r = run("", {.redirect = dup_onto(fd, STDIN_FILENO)});
    EXPECT_EQ(r.out, greeting(c.number));
    EXPECT_EQ(r.status, 0);

    EXPECT_PRED_FORMAT2(same_bytes, drain(fd), c.rest);
    close(fd);
}

// The offset given back is a 64-bit one on every system: on a 32-bit one
// too, a file read from past 4 GiB keeps its rest. The file is sparse.
TEST(LargeFile, KeepsTheRestPastFourGiB)
{
    constexpr off_t start = off_t{9} << 29;  // 4.5 GiB
    std::string const file = "42abc\nrest";
    int const fd = memfd_create("stdin", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, file.data(), file.size(), start), static_cast<ssize_t>(file.size()));
    ASSERT_EQ(lseek(fd, start, SEEK_SET), start);

    Result const r = run("", {.redirect = dup_onto(fd, STDIN_FILENO)});
    EXPECT_EQ(r.out, greeting(42));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), start + 2);
    EXPECT_EQ(drain(fd), "abc\nrest");
    close(fd);
}

std::string crlf_lines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "\r\n";
    }
    return lines;
}

// A row a case. The strings are built from a std::string first, as gcc 12
// warns falsely of overlap in "literal" + std::string.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, RegularFile,
    testing::Values(
        Rest{"NumberThenLines", "42abc\nrest\n", 42, "abc\nrest\n"},
        Rest{"LineEndAfterNumber", "5\n", 5, "\n"},
        Rest{"SignTakenNumberNot", "+x9", 0, "x9"},
        Rest{"SignAfterZeros", "00-5 rest", 0, "-5 rest"},
        Rest{"SignAfterNumber", "12+5", 12, "+5"},
        Rest{"WhiteSpaceOnly", " \n ", 0, ""},
        Rest{"NumberAtEnd", "12", 12, ""},
        Rest{"TailLongerThanABlock", "1 " + std::string(200000, 'z'), 1,
             std::string(" ").append(200000, 'z')},
        Rest{"NumberAfterBlocksOfBlanks", std::string(200000, ' ') + "7 tail", 7, " tail"},
        Rest{"SaturatedThenText", std::string(100, '9') + "x rest", INT_MAX, "x rest"},
        Rest{"SaturatedThenEveryDigit", "99999999990123456789 rest\n", INT_MAX, " rest\n"},
        Rest{"SaturatedNegativeThenText", std::string("-").append(70000, '8') + "\nrest", INT_MIN,
             "\nrest"},
        Rest{"CrLfAfterNumber", "42\r\nrest\r\n", 42, "\r\nrest\r\n"},
        Rest{"CrLfLinesBeforeNumber", crlf_lines(3) + "-6\r\n", -6, "\r\n"},
        Rest{"ManyCrLfAfterNumber", std::string("1") + crlf_lines(50000), 1, crlf_lines(50000)},
        Rest{"CtrlZAfterNumber", "5\x1arest\n", 5, "\x1arest\n"},
        Rest{"CtrlZFirst", "\x1a" "7\n", 0, "\x1a" "7\n"}),
    rest_name);
// clang-format on

}  // namespace
