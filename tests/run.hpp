// Runs the program under test as a separate process and captures what it
// does; and what differs in its output from one platform to another.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include <gtest/gtest.h>

// How long a test waits at most for the program to get somewhere (to start
// reading, to read what was typed) before it goes on without it. Each wait
// ends as soon as the program is there, so the limit costs nothing where it
// holds; it is long because a machine that runs other suites beside this
// one (or an emulator on it) may take seconds to start the program.
inline constexpr std::chrono::seconds wait_limit{60};

// What the suite runs against: this tree's program, or the build of
// targets.tsv that the environment's HELLO_TEST_TARGET names, made by that
// row's preset into build/PRESET.
struct Target {
    std::vector<std::string> command;  // the emulator's words, if any, then the program
    std::string system;                // linux or windows
    std::string runtime;               // glibc, musl, msvcrt or ucrt: its error reasons' words
    bool sanitized = false;
    bool confined = false;    // it confines itself with a seccomp filter
    std::string tools;        // its build's test-tools/: the sandbox control, the launcher
    std::string wine_prefix;  // under wine, the prefix of the target's wine server
};
Target const& target();

struct Result {
    std::string out{};       // bytes written to standard output
    std::string err{};       // bytes written to standard error
    int status = -1;         // exit status, or -1 when ended by a signal
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // it did not end by itself and was killed
    long peak_rss_kib = 0;   // peak resident memory, when asked for
    double cpu_seconds = 0;  // user and system time it took
};

// Descriptor changes applied after the defaults (standard input a pipe,
// standard output and error each captured in a file), to close a descriptor
// or point it elsewhere.
using Redirect = std::function<void(posix_spawn_file_actions_t&)>;

struct Options {
    Redirect redirect{};
    std::vector<std::string> args{};
    // A command that starts the program, put before it: strace, prlimit.
    std::vector<std::string> prefix{};
    // A program of the program's own system that starts it, put between the
    // emulator and the program: the closed-handle launcher under wine.
    std::vector<std::string> launcher{};
    // Another program of the program's own system, run in its place: the
    // sandbox control.
    std::string program{};
    // Options for the emulator, where there is one: qemu-user's -strace.
    std::vector<std::string> emulator_options{};
    // Signals the program starts with ignored. SIGPIPE and SIGXFSZ are
    // otherwise at their defaults, as from a shell.
    std::vector<int> ignored{};
    // Signals the program starts with blocked, as a caller's mask can leave
    // them; none otherwise.
    std::vector<int> blocked{};
    bool peak_rss = false;  // measure the program's peak resident memory
};

// One run of the program, for tests that act while it runs.
class Child {
public:
    explicit Child(Options const& options = {});
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    // Writes to the program's standard input pipe.
    void feed(std::string_view input);
    // Sends the program a signal.
    void signal(int sig) const;
    // Waits, for a while at most, until the program sleeps in a system call:
    // for a start-up that does not wait, its first wait for input.
    [[nodiscard]] bool sleeps() const;
    // Waits, for a while at most, until the program has read this many
    // bytes in all (its rchar), and then sleeps again.
    [[nodiscard]] bool has_read(long bytes) const;
    // How many bytes the program has read so far, from every source.
    [[nodiscard]] long bytes_read() const;
    // The value of a field of the program's /proc/PID/status, such as
    // "Seccomp"; empty if there is none.
    [[nodiscard]] std::string status_field(std::string const& name) const;
    // Ends the program's input, then waits for the program to end, killing it if it has not within
    // the time limit, and collects what it wrote.
    Result wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int out_ = -1;
    int err_ = -1;
    int rss_ = -1;
};

// Points descriptor fd of the program at the test's descriptor from.
Redirect dup_onto(int from, int fd);

// What is left to read on fd, up to its end.
std::string drain(int fd);

// A regular file that holds bytes, open at its start, for standard input.
int file_holding(std::string_view bytes);

// Runs the program with input on its standard input pipe. Under wine, a
// start that wine itself failed, before the program ran, is made once more.
Result run(std::string_view input, Options const& options = {});

// Whether a run's result is wine's own failure to start: its message first
// on standard error, nothing on standard output, and a failed status.
bool wine_failed_to_start(Result const& r);

// The program is a Windows build, run under wine.
bool on_windows();

// The program is started by an emulator, whose own system calls and
// descriptors are then mixed with the program's.
bool emulated();

// The text with each "\n" as the program's platform writes a line end.
std::string text(std::string_view lines);

// Bytes as a test's failure shows them: in quotes, with C's escapes for
// what is not printable ASCII, and cut short after 80.
std::string shown(std::string_view bytes);

// For EXPECT_PRED_FORMAT2: whether found is wanted, byte for byte. A
// failure names both lengths and the first byte that differs, with the
// bytes around it in each: GoogleTest's own line-by-line diff of two long
// outputs builds a table of every line of one against every line of the
// other, which can take more memory than the machine has.
testing::AssertionResult same_bytes(char const* found_text, char const* wanted_text,
                                    std::string_view found, std::string_view wanted);

// The greeting the program writes for number, line end included.
std::string greeting(int number);

// The sign report the program writes for number, line end included.
std::string report(int number);

// What the program's C library says for errno value err, as strerror does.
std::string reason(int err);

// The line the program writes when a read or write fails with err, in the
// platform's line end.
std::string complaint(char const* what, int err);
