// Faults in the system calls themselves: injected by strace into the
// program's reads, writes and waits, raised for real by the signals that a
// broken output stream sends, and a connection reset in the middle of a
// number.

#include "run.hpp"

#include "program.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string const positive = report(1);
std::string const negative = report(0);

// One fault that strace injects: into the when-th of the program's own calls
// of the named kind, counted from main on. "poll" is whichever of poll and
// ppoll the processor has.
struct Inject {
    char const* call;
    char const* fault;  // as strace writes it: error=EIO, retval=5, error=EPIPE:signal=SIGPIPE
    int when;
};

std::vector<std::string> syscalls_of(std::string const& call)
{
    if (call == "poll") {
        return {"poll", "ppoll"};
    }
    return {call};
}

// strace, to start the program with its trace written to output.
std::vector<std::string> strace(char const* output)
{
    std::vector<std::string> command{strace_path, "-qq", "-o", output};
    if (target().sanitized) {
        // LeakSanitizer cannot work under ptrace, and stops the program.
        command.insert(command.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
    }
    return command;
}

// How many calls of each kind the program makes before its first read of
// standard input: none in a static build, the loader's and the sanitizers'
// in others. Counted once, from a trace of a run.
std::map<std::string, int> const& start_up_calls()
{
    static std::map<std::string, int> const counts = [] {
        int const trace = memfd_create("trace", MFD_CLOEXEC);
        if (trace < 0) {
            throw std::runtime_error("memfd_create");
        }
        std::vector<std::string> command = strace("/dev/fd/3");
        command.insert(command.end(), {"-e", "trace=read,write,?poll,?ppoll"});
        Result const r = run("5\n", {.redirect = dup_onto(trace, 3), .prefix = command});
        if (r.status != 0) {
            throw std::runtime_error("the program does not run under strace: " + r.err);
        }
        std::ifstream lines("/proc/self/fd/" + std::to_string(trace));
        std::map<std::string, int> seen;
        std::regex const call(R"(^([a-z0-9_]+)\((\d+))");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, call)) {
                continue;
            }
            if (m[1] == "read" && m[2] == "0") {
                break;
            }
            ++seen[m[1]];
        }
        close(trace);
        return seen;
    }();
    return counts;
}

std::vector<std::string> strace_command(std::vector<Inject> const& injections)
{
    std::vector<std::string> command = strace("/dev/null");
    for (Inject const& i : injections) {
        std::string set;
        int before = 0;
        for (std::string const& name : syscalls_of(i.call)) {
            set += (set.empty() ? "?" : ",?") + name;
            auto const found = start_up_calls().find(name);
            before += found != start_up_calls().end() ? found->second : 0;
        }
        command.emplace_back("-e");
        command.push_back("inject=" + set + ":" + i.fault +
                          ":when=" + std::to_string(before + i.when));
    }
    return command;
}

struct Injected {
    char const* name;
    std::string input;
    std::vector<Inject> injections;
    std::string err;
    std::string out;
    int status;      // -1 when a signal ends the run
    int signal = 0;  // that signal
};

void PrintTo(Injected const& c, std::ostream* os) { *os << c.name << " on " << shown(c.input); }

std::string injected_name(testing::TestParamInfo<Injected> const& info) { return info.param.name; }

class Injection : public testing::TestWithParam<Injected> {};

TEST_P(Injection, GivesExactStreamsAndStatus)
{
    if (strace_path[0] == '\0') {
        GTEST_SKIP() << "strace is not installed (Debian: apt-get install strace)";
    }
    if (emulated()) {
        GTEST_SKIP() << "strace would see the emulator's system calls, not the program's";
    }
    Injected const& c = GetParam();
    Result const r = run(c.input, {.prefix = strace_command(c.injections)});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
}

std::string const five = "Hello, World 5         \n";
std::string const zero = "Hello, World 0         \n";

// The program's own calls, in order: read(s) of standard input, then poll
// only where a call found its descriptor not ready; write 1 is the report,
// write 2 the greeting, write 3 any complaint.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, Injection,
    testing::Values(
        // Interrupted or not ready: made again, and nothing shows.
        Injected{"ReadInterrupted", "5\n", {{"read", "error=EINTR", 1}}, positive, five, 0},
        Injected{"ReportInterrupted", "5\n", {{"write", "error=EINTR", 1}}, positive, five, 0},
        Injected{"GreetingInterrupted", "5\n", {{"write", "error=EINTR", 2}}, positive, five, 0},
        Injected{"ReadNotReady", "5\n", {{"read", "error=EAGAIN", 1}}, positive, five, 0},
        Injected{"ReportNotReady", "5\n", {{"write", "error=EAGAIN", 1}}, positive, five, 0},
        Injected{"GreetingNotReady", "5\n", {{"write", "error=EAGAIN", 2}}, positive, five, 0},
        Injected{"WaitInterrupted", "5\n",
                 {{"read", "error=EAGAIN", 1}, {"poll", "error=EINTR", 1}}, positive, five, 0},
        Injected{"GreetingNotReadyWaitInterrupted", "5\n",
                 {{"write", "error=EAGAIN", 2}, {"poll", "error=EINTR", 1}}, positive, five, 0},
        // A wait that fails is the failure of the call it waits for.
        Injected{"WaitFailsForRead", "5\n",
                 {{"read", "error=EAGAIN", 1}, {"poll", "error=ENOMEM", 1}},
                 negative + complaint("read", ENOMEM), zero, 1},
        Injected{"WaitRefused", "5\n",
                 {{"read", "error=EAGAIN", 1}, {"poll", "error=EPERM", 1}},
                 negative + complaint("read", EPERM), zero, 1},
        // A write that takes nothing of a text would take nothing forever.
        Injected{"ReportWritesNothing", "5\n", {{"write", "retval=0", 1}}, "", five, 1},
        Injected{"GreetingWritesNothing", "5\n", {{"write", "retval=0", 2}},
                 positive + complaint("write", ENOSPC), "", 1},
        // A short write: the rest follows, where it belongs.
        Injected{"ReportShort", "5\n", {{"write", "retval=5", 1}}, positive.substr(5), five, 0},
        Injected{"GreetingShort", "5\n", {{"write", "retval=5", 2}}, positive, five.substr(5), 0},
        // A failed read: the report and greeting for 0, and the error named.
        Injected{"FirstReadFails", "5\n", {{"read", "error=EIO", 1}},
                 negative + complaint("read", EIO), zero, 1},
        Injected{"ReadFailsInTheNumber", "12", {{"read", "error=EIO", 2}},
                 negative + complaint("read", EIO), zero, 1},
        Injected{"ReadFailsAfterASign", "-", {{"read", "error=EIO", 2}},
                 negative + complaint("read", EIO), zero, 1},
        Injected{"ReadFailsInBlanks", "  ", {{"read", "error=EIO", 2}},
                 negative + complaint("read", EIO), zero, 1},
        // A number that has ended is read no further, so a later fault of
        // the descriptor cannot touch it.
        Injected{"NumberEndedByALineEnd", "12\n", {{"read", "error=EIO", 2}},
                 positive, "Hello, World 12        \n", 0},
        Injected{"NumberEndedByTheEnd", "12", {{"read", "error=EIO", 3}},
                 positive, "Hello, World 12        \n", 0},
        // The report that cannot be written: the greeting still is, and the
        // status says so. Its signal is held off.
        Injected{"ReportBrokenPipe", "5\n", {{"write", "error=EPIPE", 1}}, "", five, 1},
        Injected{"ReportBrokenPipeSignalled", "5\n",
                 {{"write", "error=EPIPE:signal=SIGPIPE", 1}}, "", five, 1},
        Injected{"ReportNoSpace", "5\n", {{"write", "error=ENOSPC", 1}}, "", five, 1},
        Injected{"ReportTooLarge", "5\n", {{"write", "error=EFBIG", 1}}, "", five, 1},
        Injected{"ReportTooLargeSignalled", "5\n",
                 {{"write", "error=EFBIG:signal=SIGXFSZ", 1}}, "", five, 1},
        Injected{"ComplaintBrokenPipeSignalled", "5\n",
                 {{"read", "error=EIO", 1}, {"write", "error=EPIPE:signal=SIGPIPE", 3}},
                 negative, zero, 1},
        // The greeting that cannot be written: named, status 1; its signal
        // takes the caller's disposition, here the default.
        Injected{"GreetingBrokenPipe", "5\n", {{"write", "error=EPIPE", 2}},
                 positive + complaint("write", EPIPE), "", 1},
        Injected{"GreetingBrokenPipeSignalled", "5\n",
                 {{"write", "error=EPIPE:signal=SIGPIPE", 2}}, positive, "", -1, SIGPIPE},
        Injected{"GreetingNoSpace", "5\n", {{"write", "error=ENOSPC", 2}},
                 positive + complaint("write", ENOSPC), "", 1},
        Injected{"GreetingTooLarge", "5\n", {{"write", "error=EFBIG", 2}},
                 positive + complaint("write", EFBIG), "", 1},
        Injected{"GreetingTooLargeSignalled", "5\n",
                 {{"write", "error=EFBIG:signal=SIGXFSZ", 2}}, positive, "", -1, SIGXFSZ}),
    injected_name);
// clang-format on

// The real signals of a broken output stream, at their defaults and
// ignored: a pipe whose reader has gone, or a regular file at the file-size
// limit. Standard error's never cost the greeting; standard output's are
// the caller's to take.
enum class Broken { PipeWithoutReader, SizeLimit };

struct Disposition {
    char const* name;
    int fd;  // the stream that breaks
    Broken how;
    long limit;    // the file-size limit, for a regular file
    bool ignored;  // SIGPIPE and SIGXFSZ are ignored, not at their defaults
    std::string err;
    std::string out;
    int status;  // -1 when a signal ends the run
    int signal;  // that signal
};

void PrintTo(Disposition const& c, std::ostream* os) { *os << c.name; }

std::string disposition_name(testing::TestParamInfo<Disposition> const& info)
{
    return info.param.name;
}

// README row: "standard error cannot be written"
// README row: "standard output is a pipe with no reader"
// README row: "standard output is a file at the size limit of `ulimit -f`"
// README row: "either of the last two with the signal ignored by the caller"
class Signal : public testing::TestWithParam<Disposition> {};

TEST_P(Signal, OfABrokenStream)
{
    Disposition const& c = GetParam();
    if (on_windows() && c.fd == STDOUT_FILENO) {
        GTEST_SKIP() << "Windows has no SIGPIPE or SIGXFSZ to take: there a broken standard "
                        "output is a write error (BrokenStream.PipeWithNoReader)";
    }
    if (c.how == Broken::SizeLimit && on_windows()) {
        GTEST_SKIP() << "the limit would hold wine's own files too";
    }
    if (c.how == Broken::SizeLimit && prlimit_path[0] == '\0') {
        GTEST_SKIP() << "prlimit is not installed (Debian: apt-get install util-linux)";
    }

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Options options;
    if (c.ignored) {
        options.ignored = {SIGPIPE, SIGXFSZ};
    }
    int const other = c.fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
    if (c.how == Broken::PipeWithoutReader) {
        close(fds[0]);
        fds[0] = -1;
        options.redirect = dup_onto(fds[1], c.fd);
    }
    else {
        // The broken stream is the captured file; every regular file is held
        // to the limit, so the other stream goes to a pipe.
        options.prefix = {prlimit_path, "--fsize=" + std::to_string(c.limit)};
        options.redirect = dup_onto(fds[1], other);
    }
    Result r = run("5\n", options);
    close(fds[1]);
    if (fds[0] >= 0) {
        (other == STDOUT_FILENO ? r.out : r.err) = drain(fds[0]);
        close(fds[0]);
    }
    EXPECT_EQ(r.err, text(c.err));
    EXPECT_EQ(r.out, text(c.out));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Dispositions, Signal,
    testing::Values(
        Disposition{"StderrPipeWithoutReader", STDERR_FILENO, Broken::PipeWithoutReader, 0,
                    false, "", five, 1, 0},
        Disposition{"StderrPipeWithoutReaderIgnored", STDERR_FILENO, Broken::PipeWithoutReader, 0,
                    true, "", five, 1, 0},
        Disposition{"StderrAtSizeLimit", STDERR_FILENO, Broken::SizeLimit, 0,
                    false, "", five, 1, 0},
        Disposition{"StderrAtSizeLimitIgnored", STDERR_FILENO, Broken::SizeLimit, 0,
                    true, "", five, 1, 0},
        Disposition{"StderrCutBySizeLimit", STDERR_FILENO, Broken::SizeLimit, 10,
                    false, positive.substr(0, 10), five, 1, 0},
        Disposition{"StdoutPipeWithoutReader", STDOUT_FILENO, Broken::PipeWithoutReader, 0,
                    false, positive, "", -1, SIGPIPE},
        Disposition{"StdoutPipeWithoutReaderIgnored", STDOUT_FILENO, Broken::PipeWithoutReader, 0,
                    true, positive + complaint("write", EPIPE), "", 1, 0},
        Disposition{"StdoutAtSizeLimit", STDOUT_FILENO, Broken::SizeLimit, 0,
                    false, positive, "", -1, SIGXFSZ},
        Disposition{"StdoutAtSizeLimitIgnored", STDOUT_FILENO, Broken::SizeLimit, 0,
                    true, positive + complaint("write", EFBIG), "", 1, 0},
        Disposition{"GreetingCutBySizeLimit", STDOUT_FILENO, Broken::SizeLimit, 23,
                    false, positive, five.substr(0, 23), -1, SIGXFSZ},
        Disposition{"GreetingCutBySizeLimitIgnored", STDOUT_FILENO, Broken::SizeLimit, 23,
                    true, positive + complaint("write", EFBIG), five.substr(0, 23), 1, 0}),
    disposition_name);
// clang-format on

// A TCP peer on loopback that sends its parts, a while apart, and then
// resets the connection instead of closing it.
struct Reset {
    char const* name;
    std::vector<std::string> parts;
    std::string err;
    std::string out;
    int status;
};

void PrintTo(Reset const& c, std::ostream* os)
{
    *os << c.name << " on";
    for (std::string const& part : c.parts) {
        *os << " " << shown(part);
    }
}

std::string reset_name(testing::TestParamInfo<Reset> const& info) { return info.param.name; }

class ConnectionReset : public testing::TestWithParam<Reset> {};

// The two ends of a TCP connection over loopback: the peer's, and the one
// accepted for the program.
std::pair<int, int> tcp_connection()
{
    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* const any = reinterpret_cast<sockaddr*>(&address);
    int const peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int own = -1;
    if (listener >= 0 && peer >= 0 && bind(listener, any, size) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, any, &size) == 0 && connect(peer, any, size) == 0) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        own = accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_size, SOCK_CLOEXEC);
    }
    if (listener >= 0) {
        close(listener);
    }
    if (own < 0) {
        if (peer >= 0) {
            close(peer);
        }
        throw std::runtime_error("no TCP connection over loopback");
    }
    return {peer, own};
}

// README row: "the read fails in the middle of a number"
TEST_P(ConnectionReset, ByThePeer)
{
    if (on_windows()) {
        GTEST_SKIP() << "a Windows program under wine reads no Unix socket";
    }
    Reset const& c = GetParam();
    auto const [peer, own] = tcp_connection();
    Child child({.redirect = dup_onto(own, STDIN_FILENO)});
    // Each part is sent once the program has read the one before, and the
    // reset comes once it has read the last: a reset drops what is unread.
    auto const read_by_program = [own = own] {
        int unread = 1;
        for (auto until = std::chrono::steady_clock::now() + wait_limit;
             unread > 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
            if (ioctl(own, FIONREAD, &unread) != 0) {
                unread = 0;
            }
        }
        std::this_thread::sleep_for(20ms);
    };
    for (std::string const& part : c.parts) {
        ASSERT_EQ(send(peer, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
        read_by_program();
    }
    close(own);
    linger const abort{1, 0};  // a close that resets
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    close(peer);
    Result const r = child.wait();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, ConnectionReset,
    testing::Values(
        Reset{"InTheNumber", {"1", "23"}, negative + complaint("read", ECONNRESET), zero, 1},
        Reset{"AfterTheNumber", {"1", "23\n"}, positive, "Hello, World 123       \n", 0}),
    reset_name);

}  // namespace
