// A person at a terminal: standard input, or output, is the slave side of a
// pseudo-terminal in canonical mode, where each read returns one line and
// Ctrl-D on an empty line is the end of input.

#include "run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr char const* not_on_windows = "a Windows program under wine reads no Unix terminal";

// A pseudo-terminal without echo, in canonical mode or in raw mode, where a
// read returns each key as it is typed.
class Terminal {
public:
    explicit Terminal(bool canonical = true)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        if (canonical) {
            mode.c_lflag |= ICANON;
        }
        else {
            cfmakeraw(&mode);
            mode.c_cc[VMIN] = 1;
            mode.c_cc[VTIME] = 0;
        }
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(slave_, TCSANOW, &mode);
    }
    Terminal(Terminal const&) = delete;
    Terminal& operator=(Terminal const&) = delete;
    ~Terminal()
    {
        close(slave_);
        hang_up();
    }

    [[nodiscard]] int slave() const { return slave_; }

    // Types keys, then waits (for a while at most) until what they complete
    // has been read.
    void type(std::string_view keys) const
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        int waiting = 1;
        for (auto until = std::chrono::steady_clock::now() + wait_limit;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
            if (ioctl(slave_, FIONREAD, &waiting) != 0 || waiting == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }

    // Closes the master side: the terminal is gone.
    void hang_up()
    {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

struct Typing {
    char const* name;
    std::vector<std::string> keys;  // typed one after another
    int number;
};

std::string typing_name(testing::TestParamInfo<Typing> const& info) { return info.param.name; }

void PrintTo(Typing const& c, std::ostream* os)
{
    *os << c.name << " on keys";
    for (std::string const& key : c.keys) {
        *os << " " << shown(key);
    }
}

class AtATerminal : public testing::TestWithParam<Typing> {};

// Each case must end by itself once its last key is typed: a program that
// asks the terminal for more would wait for a line nobody types.
TEST_P(AtATerminal, EndsWithTheNumberTyped)
{
    if (on_windows()) {
        GTEST_SKIP() << not_on_windows;
    }
    Typing const& c = GetParam();
    Terminal terminal;
    Child child({.redirect = dup_onto(terminal.slave(), STDIN_FILENO)});
    for (std::string const& keys : c.keys) {
        terminal.type(keys);
    }
    Result const r = child.wait();
    EXPECT_FALSE(r.timed_out) << "it went on waiting for input";
    EXPECT_EQ(r.err, report(c.number));
    EXPECT_EQ(r.out, greeting(c.number));
    EXPECT_EQ(r.status, 0);
}

constexpr char const* eof = "\x04";  // Ctrl-D

INSTANTIATE_TEST_SUITE_P(
    Keys, AtATerminal,
    testing::Values(Typing{"CtrlDOnAnEmptyLine", {eof}, 0},
                    Typing{"NumberThenCtrlDTwice", {"12", eof, eof}, 12},
                    Typing{"BlankLinesThenANumber", {"\n", " \t\n", "\n", "-5\n"}, -5},
                    Typing{"TwoLinesAtOnce", {"\n7\n"}, 7},
                    Typing{"CtrlDAfterBlankLines", {"\n", "\n", eof}, 0}),
    typing_name);

// A terminal that is gone while a number is being typed: what was typed is
// only the start of a number, and the read's failure (EIO) is named.
// README row: "the read fails in the middle of a number"
TEST(AtATerminal, HangUpInTheNumberIsAReadError)
{
    if (on_windows()) {
        GTEST_SKIP() << not_on_windows;
    }
    Terminal terminal(false);
    Child child({.redirect = dup_onto(terminal.slave(), STDIN_FILENO)});
    // The hang-up comes once the program has taken the keys and waits for
    // more: a hang-up drops what is still unread.
    ASSERT_TRUE(child.sleeps()) << "it never waited for input";
    long const before = child.bytes_read();
    terminal.type("12");
    ASSERT_TRUE(child.has_read(before + 2)) << "it never read the keys";
    terminal.hang_up();
    Result const r = child.wait();
    EXPECT_FALSE(r.timed_out) << "it went on waiting for input";
    EXPECT_EQ(r.err, report(0) + complaint("read", EIO));
    EXPECT_EQ(r.out, greeting(0));
    EXPECT_EQ(r.status, 1);
}

// Writes to a terminal whose other side has closed fail with EIO.
TEST(AtATerminal, OutputToAHungUpTerminalIsAWriteError)
{
    if (on_windows()) {
        GTEST_SKIP() << not_on_windows;
    }
    Terminal terminal;
    terminal.hang_up();
    Result const r = run("5\n", {.redirect = dup_onto(terminal.slave(), STDOUT_FILENO)});
    EXPECT_EQ(r.err, report(1) + complaint("write", EIO));
    EXPECT_EQ(r.status, 1);
}

}  // namespace
