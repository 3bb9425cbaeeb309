// Black-box tests: each case runs the built program and holds the exact
// bytes of both output streams and the exit status.

#include "run.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr char const* positive = "Error: It is positive\n";
constexpr char const* negative = "Error: It is negative\n";

struct Case {
    char const* name;
    std::string input;
    char const* err;
    char const* out;
};

std::string case_name(testing::TestParamInfo<Case> const& info) { return info.param.name; }

class Input : public testing::TestWithParam<Case> {};

TEST_P(Input, ReportsSignAndGreets)
{
    Case const& c = GetParam();
    Result const r = run(c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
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
        Case{"LeadingZeros", "000000000000000000000000042", positive, "Hello, World 42        \n"},
        Case{"NineDigits", "123456789", positive, "Hello, World 123456789 \n"},
        Case{"IntMax", "2147483647", positive, "Hello, World 2147483647\n"},
        Case{"IntMin", "-2147483648", negative, "Hello, World -2147483648\n"},
        Case{"FirstOfSeveral", "3 4\n", positive, "Hello, World 3         \n"},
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
                    Case{"SignThenBlank", "- 5", negative, "Hello, World 0         \n"},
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
    Result const r = run("5\n", {.redirect = [](posix_spawn_file_actions_t& fa) {
                             posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
                         }});
    EXPECT_EQ(r.out, "Error: It is positive\nHello, World 5         \n");
    EXPECT_EQ(r.status, 0);
}

// Standard streams that cannot be read or written.
struct Fault {
    char const* name;
    Redirect redirect;
    char const* err;
    char const* out;
};

std::string fault_name(testing::TestParamInfo<Fault> const& info) { return info.param.name; }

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

class BrokenStream : public testing::TestWithParam<Fault> {};

TEST_P(BrokenStream, IsReportedInStatus)
{
    Fault const& f = GetParam();
    Result const r = run("5\n", {.redirect = f.redirect});
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, f.out);
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenStream,
    testing::Values(Fault{"StdoutFull", open_on(STDOUT_FILENO, "/dev/full", O_WRONLY),
                          "Error: It is positive\nhello: write error: No space left on device\n",
                          ""},
                    Fault{"StdoutClosed", closed(STDOUT_FILENO),
                          "Error: It is positive\nhello: write error: Bad file descriptor\n", ""},
                    Fault{"StdoutReadOnly", open_on(STDOUT_FILENO, "/dev/null", O_RDONLY),
                          "Error: It is positive\nhello: write error: Bad file descriptor\n", ""},
                    Fault{"StderrFull", open_on(STDERR_FILENO, "/dev/full", O_WRONLY), "",
                          "Hello, World 5         \n"},
                    Fault{"StderrClosed", closed(STDERR_FILENO), "", "Hello, World 5         \n"},
                    Fault{"StdinDirectory", open_on(STDIN_FILENO, "/", O_RDONLY | O_DIRECTORY),
                          "Error: It is negative\nhello: read error: Is a directory\n",
                          "Hello, World 0         \n"},
                    Fault{"StdinClosed", closed(STDIN_FILENO),
                          "Error: It is negative\nhello: read error: Bad file descriptor\n",
                          "Hello, World 0         \n"}),
    fault_name);

TEST(BrokenStream, BrokenPipeEndsWithSigpipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    Result const r = run("5\n", {.redirect = [&](posix_spawn_file_actions_t& fa) {
                             posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
                         }});
    close(fds[1]);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, positive);
}

// With a regular file on standard input, what the program does not read is
// left for the next reader of the same open file.
struct Rest {
    char const* name;
    std::string file;
    std::string rest;
};

std::string rest_name(testing::TestParamInfo<Rest> const& info) { return info.param.name; }

class RegularFile : public testing::TestWithParam<Rest> {};

TEST_P(RegularFile, KeepsWhatFollowsTheNumber)
{
    Rest const& c = GetParam();
    int const fd = memfd_create("stdin", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

    Result const r = run("", {.redirect = [fd](posix_spawn_file_actions_t& fa) {
                             posix_spawn_file_actions_adddup2(&fa, fd, STDIN_FILENO);
                         }});
    EXPECT_EQ(r.status, 0);

    std::string rest;
    char block[4096];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
        rest.append(block, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Files, RegularFile,
                         testing::Values(Rest{"NumberThenLines", "42abc\nrest\n", "abc\nrest\n"},
                                         Rest{"LineEndAfterNumber", "5\n", "\n"},
                                         Rest{"SignTakenNumberNot", "+x9", "x9"},
                                         Rest{"WhiteSpaceOnly", " \n ", ""},
                                         Rest{"NumberAtEnd", "12", ""},
                                         Rest{"TailLongerThanABlock",
                                              "1 " + std::string(200000, 'z'),
                                              std::string(" ").append(200000, 'z')},
                                         Rest{"NumberAfterBlocksOfBlanks",
                                              std::string(200000, ' ') + "7 tail", " tail"}),
                         rest_name);

}  // namespace
