// The program's confinement on Linux: the kernel's view of it while it
// waits, the calls it forbids, the paths only the kernel's own handling
// shows, and under an emulator (which refuses the filter) every call of the
// program's paths held to the filter itself.

#include "run.hpp"

#include "program.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Why a test of the filter cannot mean anything here, or nothing.
std::optional<std::string> unconfined()
{
    if (on_windows()) {
        return "Windows has no seccomp";
    }
    if (!target().confined) {
        return "this build runs unconfined (sanitized, or built with HELLO_SANDBOX=OFF)";
    }
    return std::nullopt;
}

// Why the kernel cannot be asked about the filter here, or nothing.
std::optional<std::string> not_in_the_kernel()
{
    if (auto why = unconfined()) {
        return why;
    }
    if (emulated()) {
        return "qemu-user refuses the filter, which the kernel never sees; there Sandbox/Calls "
               "holds the calls to it";
    }
    return std::nullopt;
}

TEST(Sandbox, ConfinedBeforeItReads)
{
    if (auto const why = not_in_the_kernel()) {
        GTEST_SKIP() << *why;
    }
    Child child;
    ASSERT_TRUE(child.sleeps()) << "it never waited for input";
    EXPECT_EQ(child.status_field("NoNewPrivs"), "1");
    EXPECT_EQ(child.status_field("Seccomp"), "2") << "2 is a filter";
    child.feed("5\n");
    Result const r = child.wait();
    EXPECT_EQ(r.err, report(5));
    EXPECT_EQ(r.out, greeting(5));
    EXPECT_EQ(r.status, 0);
}

// A call outside the filter's list, or one of its calls on another
// descriptor, made by the sandbox control once it is confined: the kernel
// kills it. Descriptor 3 is open and 1 is readable, so that only the filter
// stands in the way.
struct Forbidden {
    char const* name;
    char const* call;  // the control's argument
};

void PrintTo(Forbidden const& c, std::ostream* os) { *os << c.name << " (" << c.call << ")"; }

class Killed : public testing::TestWithParam<Forbidden> {};

TEST_P(Killed, BySigsys)
{
    if (auto const why = not_in_the_kernel()) {
        GTEST_SKIP() << *why;
    }
    int const open_file = memfd_create("fd3", MFD_CLOEXEC);
    ASSERT_GE(open_file, 0);
    Result const r = run("", {.redirect = dup_onto(open_file, 3),
                              .args = {GetParam().call},
                              .program = target().tools + "/sandbox-control"});
    close(open_file);
    if (r.status == 77) {
        GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.signal, SIGSYS);
}

// The calls through x86-64's other conventions are killed, not refused:
// i386's exit(1) is numbered as x86-64's write, on descriptor 1, so only the
// test of the convention stands in its way.
INSTANTIATE_TEST_SUITE_P(Sandbox, Killed,
                         testing::Values(Forbidden{"CallOutsideTheList", "getpid"},
                                         Forbidden{"WriteToAnotherDescriptor", "write3"},
                                         Forbidden{"ReadFromStandardOutput", "read1"},
                                         Forbidden{"SeekOnStandardOutput", "lseek1"},
                                         Forbidden{"WritevToStandardOutput", "writev1"},
                                         Forbidden{"WriteThroughInt80", "i386write1"},
                                         Forbidden{"I386CallNumberedAsWrite", "i386exit"},
                                         Forbidden{"WriteWithTheX32Bit", "x32write1"}),
                         [](auto const& info) { return std::string(info.param.name); });

// A smashed stack in a glibc build: glibc's message reaches standard error
// before the run ends by a signal.
TEST(Sandbox, LeavesGlibcItsLastWords)
{
    if (auto const why = not_in_the_kernel()) {
        GTEST_SKIP() << *why;
    }
    if (target().runtime != "glibc") {
        GTEST_SKIP() << target().runtime << "'s __stack_chk_fail ends the run without a word";
    }
    Result const r = run("", {.args = {"smash"}, .program = target().tools + "/sandbox-control"});
    EXPECT_EQ(r.err, "*** stack smashing detected ***: terminated\n");
    EXPECT_NE(r.signal, 0) << "status " << r.status;
}

// Under a seccomp filter of the caller's: one that kills a process for
// prctl ends the program by SIGSYS before it reads, as any program that
// makes a forbidden call; one that refuses prctl leaves it unconfined, and
// it does all the same.
TEST(Sandbox, UnderACallersFilter)
{
    if (auto const why = not_in_the_kernel()) {
        GTEST_SKIP() << *why;
    }
    std::string const control = target().tools + "/sandbox-control";
    Result const killed =
        run("5\n", {.args = {"caller-kills-prctl", target().command.back()}, .program = control});
    EXPECT_EQ(killed.signal, SIGSYS) << "status " << killed.status;
    EXPECT_EQ(killed.err, "");
    EXPECT_EQ(killed.out, "");
    Result const refused =
        run("5\n", {.args = {"caller-refuses-prctl", target().command.back()}, .program = control});
    EXPECT_EQ(refused.err, report(5));
    EXPECT_EQ(refused.out, greeting(5));
    EXPECT_EQ(refused.status, 0);
}

// hello.cpp compiled with a sanitizer and no word of the build's: the
// compiler's own word leaves it unconfined, so that the sanitizer's runtime
// can make its calls, at exit too.
TEST(Sandbox, SanitizedByTheCompilersWordRuns)
{
    if (target().tools != native_tools || hand_sanitized[0] == '\0') {
        GTEST_SKIP() << "only the tree's own confined build compiles hello with a sanitizer alone";
    }
    std::istringstream sanitizers(hand_sanitized);
    for (std::string sanitizer; sanitizers >> sanitizer;) {
        Result const r = run("5\n", {.program = target().tools + "/hello-" + sanitizer});
        EXPECT_EQ(r.err, report(5)) << sanitizer;
        EXPECT_EQ(r.out, greeting(5)) << sanitizer;
        EXPECT_EQ(r.status, 0) << sanitizer << ", signal " << r.signal;
    }
}

// Paths whose calls only the kernel's own handling shows (a wait stopped
// and continued comes back through restart_syscall), run confined: each
// gives exactly what the unconfined twin gives, and never ends by SIGSYS.
enum class Way {
    WaitForInputStopped,
    WaitToWriteStopped,
    StderrPastTheSizeLimit,
    StdoutPipeClosedSigpipeBlocked,
    StdoutFull
};

struct Confined {
    char const* name;
    Way way;
};

void PrintTo(Confined const& c, std::ostream* os) { *os << c.name; }

class Twin : public testing::TestWithParam<Confined> {};

struct Seen {
    Result result;
    std::string piped;  // what reached the pipe on standard output, if it is one
};

// Stops the program where it sleeps, and continues it.
void stop_and_continue(Child const& child)
{
    child.signal(SIGSTOP);
    std::this_thread::sleep_for(50ms);
    child.signal(SIGCONT);
}

// One run of program on the path.
Seen run_on(Way way, std::string const& program)
{
    Options options{.program = program};
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    switch (way) {
    case Way::WaitForInputStopped:
        if (pipe2(in, O_CLOEXEC | O_NONBLOCK) < 0) {
            throw std::runtime_error("pipe2");
        }
        options.redirect = dup_onto(in[0], STDIN_FILENO);
        break;
    case Way::WaitToWriteStopped:
    case Way::StderrPastTheSizeLimit:
        if (pipe2(out, O_CLOEXEC | (way == Way::WaitToWriteStopped ? O_NONBLOCK : 0)) < 0) {
            throw std::runtime_error("pipe2");
        }
        if (way == Way::WaitToWriteStopped) {
            for (std::string const block(4096, 'f');
                 write(out[1], block.data(), block.size()) > 0;) {
            }
        }
        else {
            options.prefix = {prlimit_path, "--fsize=0"};
        }
        options.redirect = dup_onto(out[1], STDOUT_FILENO);
        break;
    case Way::StdoutPipeClosedSigpipeBlocked:
        if (pipe2(out, O_CLOEXEC) < 0) {
            throw std::runtime_error("pipe2");
        }
        close(out[0]);
        out[0] = -1;
        options.redirect = dup_onto(out[1], STDOUT_FILENO);
        options.blocked = {SIGPIPE};
        break;
    case Way::StdoutFull:
        options.redirect = [](posix_spawn_file_actions_t& fa) {
            posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        };
        break;
    }
    Seen seen;
    {
        Child child(options);
        if (way == Way::WaitForInputStopped) {
            close(in[0]);
            if (child.sleeps()) {
                stop_and_continue(child);
            }
            (void)write(in[1], "5\n", 2);
            close(in[1]);
        }
        else {
            child.feed("5\n");
        }
        if (way == Way::WaitToWriteStopped) {
            if (child.has_read(2)) {
                stop_and_continue(child);
            }
            (void)fcntl(out[0], F_SETFL, 0);
        }
        if (out[1] >= 0) {
            close(out[1]);
        }
        if (out[0] >= 0) {
            seen.piped = drain(out[0]);
            close(out[0]);
        }
        seen.result = child.wait();
    }
    return seen;
}

TEST_P(Twin, GivesWhatTheUnconfinedTwinGives)
{
    if (auto const why = not_in_the_kernel()) {
        GTEST_SKIP() << *why;
    }
    if (GetParam().way == Way::StderrPastTheSizeLimit && prlimit_path[0] == '\0') {
        GTEST_SKIP() << "prlimit is not installed (Debian: apt-get install util-linux)";
    }
    Seen const confined = run_on(GetParam().way, target().command.back());
    Seen const twin = run_on(GetParam().way, target().tools + "/hello-unconfined");
    EXPECT_NE(confined.result.signal, SIGSYS) << "killed by the filter";
    EXPECT_EQ(confined.result.err, twin.result.err);
    EXPECT_EQ(confined.result.out, twin.result.out);
    EXPECT_EQ(confined.piped, twin.piped);
    EXPECT_EQ(confined.result.status, twin.result.status);
    EXPECT_EQ(confined.result.signal, twin.result.signal);
    EXPECT_FALSE(twin.result.timed_out);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, Twin,
    testing::Values(Confined{"WaitForInputStoppedAndContinued", Way::WaitForInputStopped},
                    Confined{"WaitToWriteStoppedAndContinued", Way::WaitToWriteStopped},
                    Confined{"StderrPastTheSizeLimit", Way::StderrPastTheSizeLimit},
                    Confined{"StdoutPipeClosedWithSigpipeBlocked",
                             Way::StdoutPipeClosedSigpipeBlocked},
                    Confined{"StdoutFull", Way::StdoutFull}),
    [](auto const& info) { return std::string(info.param.name); });

// The calling convention of a binary's processor as the kernel names it in
// seccomp_data, taken from the binary itself: Linux forms AUDIT_ARCH_* from
// the ELF machine, with one bit for 64 bits and one for little-endian
// (linux/audit.h), and lays the data out in the processor's byte order.
struct Processor {
    int machine;
    std::uint32_t arch;
    bool big_endian;
};

std::optional<Processor> processor_of(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::array<unsigned char, 20> header{};
    file.read(reinterpret_cast<char*>(header.data()), header.size());
    if (!file || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
        return std::nullopt;
    }
    bool const wide = header[4] == 2;  // EI_CLASS: ELFCLASS64
    bool const big = header[5] == 2;   // EI_DATA: ELFDATA2MSB
    int const machine = big ? header[18] << 8 | header[19] : header[19] << 8 | header[18];
    std::uint32_t const arch =
        static_cast<std::uint32_t>(machine) | (wide ? 0x80000000U : 0U) | (big ? 0U : 0x40000000U);
    return Processor{machine, arch, big};
}

// The name that linux/audit.h gives the convention arch (AUDIT_ARCH_X86_64),
// as it forms each from linux/elf-em.h's machines and its own bits; empty
// where those headers are not installed, or name no such value.
std::string audit_arch_name(std::uint32_t arch)
{
    std::map<std::string, std::string> defines;
    std::regex const define(R"(#define[ \t]+(\w+)[ \t]+([^/\n]+))");
    for (char const* header : {"/usr/include/linux/elf-em.h", "/usr/include/linux/audit.h"}) {
        std::ifstream file(header);
        std::string const lines = std::regex_replace(
            std::string(std::istreambuf_iterator<char>(file), {}), std::regex("\\\\\n"), " ");
        for (std::sregex_iterator m(lines.begin(), lines.end(), define), end; m != end; ++m) {
            defines.emplace((*m)[1], (*m)[2]);
        }
    }
    // A term's value: a number, or a name defined as one, or as terms or'd.
    std::function<std::optional<std::uint64_t>(std::string)> value =
        [&](std::string term) -> std::optional<std::uint64_t> {
        term.erase(
            std::remove_if(term.begin(), term.end(),
                           [](char c) { return c == '(' || c == ')' || c == ' ' || c == '\t'; }),
            term.end());
        if (term.find('|') != std::string::npos) {
            std::uint64_t all = 0;
            std::istringstream terms(term);
            for (std::string part; std::getline(terms, part, '|');) {
                auto const one = value(part);
                if (!one) {
                    return std::nullopt;
                }
                all |= *one;
            }
            return all;
        }
        if (!term.empty() && std::isdigit(static_cast<unsigned char>(term[0])) != 0) {
            return std::stoull(term, nullptr, 0);
        }
        auto const found = defines.find(term);
        return found == defines.end() ? std::nullopt : value(found->second);
    };
    for (auto const& [name, body] : defines) {
        if (name.starts_with("AUDIT_ARCH_") && value(body) == arch) {
            return name;
        }
    }
    return "";
}

struct Instruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};

constexpr std::uint32_t allow = 0x7fff0000;  // SECCOMP_RET_ALLOW
constexpr std::uint32_t action_mask = 0xffff0000;

// seccomp_data as the kernel lays it out for the processor: the call's
// number, the architecture, the instruction pointer and six 64-bit arguments.
using SeccompData = std::array<unsigned char, 64>;

void put(SeccompData& data, std::size_t offset, std::uint64_t value, int bytes, bool big)
{
    for (int i = 0; i < bytes; ++i) {
        int const shift = 8 * (big ? bytes - 1 - i : i);
        data[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> shift);
    }
}

SeccompData seccomp_data(Processor const& p, std::uint32_t nr,
                         std::vector<std::uint64_t> const& args)
{
    SeccompData data{};
    put(data, 0, nr, 4, p.big_endian);
    put(data, 4, p.arch, 4, p.big_endian);
    for (std::size_t i = 0; i < args.size() && i < 6; ++i) {
        put(data, 16 + 8 * i, args[i], 8, p.big_endian);
    }
    return data;
}

// The 32-bit word at offset of data, as the processor reads one.
std::uint32_t load_word(SeccompData const& data, std::uint32_t offset, bool big)
{
    if (offset % 4 != 0 || offset + 4 > data.size()) {
        throw std::runtime_error("a load the kernel refuses, at " + std::to_string(offset));
    }
    std::uint32_t word = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
        word |= std::uint32_t{data[offset + b]} << (8 * (big ? 3 - b : b));
    }
    return word;
}

// Runs a classic BPF filter on data as the kernel's seccomp does, for the
// instructions such a filter is made of; what it returns.
std::uint32_t run_filter(std::vector<Instruction> const& filter, SeccompData const& data, bool big)
{
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < filter.size(); ++pc) {
        Instruction const& i = filter[pc];
        switch (i.code) {
        case 0x20:  // BPF_LD | BPF_W | BPF_ABS
            a = load_word(data, i.k, big);
            break;
        case 0x05:  // BPF_JMP | BPF_JA
            pc += i.k;
            break;
        case 0x15:  // BPF_JMP | BPF_JEQ | BPF_K
            pc += a == i.k ? i.jt : i.jf;
            break;
        case 0x25:  // BPF_JMP | BPF_JGT | BPF_K
            pc += a > i.k ? i.jt : i.jf;
            break;
        case 0x35:  // BPF_JMP | BPF_JGE | BPF_K
            pc += a >= i.k ? i.jt : i.jf;
            break;
        case 0x45:  // BPF_JMP | BPF_JSET | BPF_K
            pc += (a & i.k) != 0 ? i.jt : i.jf;
            break;
        case 0x54:  // BPF_ALU | BPF_AND | BPF_K
            a &= i.k;
            break;
        case 0x06:  // BPF_RET | BPF_K
            return i.k;
        default:
            throw std::runtime_error("an instruction this test cannot run: " +
                                     std::to_string(i.code));
        }
    }
    throw std::runtime_error("the filter runs off its end");
}

// What the sandbox control prints: its filter, and the numbers of calls.
std::string control_output(char const* what)
{
    Result const r = run("", {.args = {what}, .program = target().tools + "/sandbox-control"});
    if (r.status != 0) {
        throw std::runtime_error(std::string("sandbox-control ") + what + " failed: " + r.err);
    }
    return r.out;
}

std::vector<Instruction> control_filter()
{
    std::istringstream lines(control_output("filter"));
    std::vector<Instruction> filter;
    for (unsigned code = 0, jt = 0, jf = 0, k = 0; lines >> code >> jt >> jf >> k;) {
        filter.push_back({static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(jt),
                          static_cast<std::uint8_t>(jf), static_cast<std::uint32_t>(k)});
    }
    return filter;
}

std::map<std::string, std::uint32_t> control_calls()
{
    std::istringstream lines(control_output("calls"));
    std::map<std::string, std::uint32_t> numbers;
    std::string name;
    for (std::uint32_t number = 0; lines >> name >> number;) {
        numbers[name] = number;
    }
    return numbers;
}

// The arguments of one call as qemu-user's -strace writes them: numbers in
// decimal or hexadecimal; a name (SIG_BLOCK, NULL) counts as 0, as no rule
// of the filter reads one.
std::vector<std::uint64_t> arguments(std::string const& list)
{
    std::vector<std::uint64_t> args;
    std::istringstream in(list);
    for (std::string word; std::getline(in, word, ',');) {
        try {
            std::size_t used = 0;
            args.push_back(static_cast<std::uint64_t>(std::stoll(word, &used, 0)));
        }
        catch (std::logic_error const&) {
            args.push_back(0);
        }
    }
    return args;
}

// One path through the program, run under qemu-user with its calls logged.
enum class How {
    Pipe,
    RegularFile,
    NonBlockingWait,
    StoppedAndContinued,
    ReportToAClosedPipe,
    GreetingToAClosedPipe
};

struct Path {
    char const* name;
    How how;
    std::string input;
};

void PrintTo(Path const& c, std::ostream* os) { *os << c.name << " on " << shown(c.input); }

class Calls : public testing::TestWithParam<Path> {};

// Runs the path, and gives the log of its calls.
std::string log_of(Path const& c)
{
    char log_name[] = "/tmp/hello-calls-XXXXXX";
    int const log = mkstemp(log_name);
    if (log < 0) {
        throw std::runtime_error("mkstemp");
    }
    Options options{.emulator_options = {"-d", "strace", "-D", log_name}};
    int in[2] = {-1, -1};
    int broken[2] = {-1, -1};
    int file = -1;
    switch (c.how) {
    case How::RegularFile:
        file = file_holding(c.input);
        options.redirect = dup_onto(file, STDIN_FILENO);
        break;
    case How::NonBlockingWait:
        if (pipe2(in, O_CLOEXEC | O_NONBLOCK) < 0) {
            throw std::runtime_error("pipe2");
        }
        options.redirect = dup_onto(in[0], STDIN_FILENO);
        break;
    case How::ReportToAClosedPipe:
    case How::GreetingToAClosedPipe:
        if (pipe2(broken, O_CLOEXEC) < 0) {
            throw std::runtime_error("pipe2");
        }
        close(broken[0]);
        options.redirect =
            dup_onto(broken[1], c.how == How::ReportToAClosedPipe ? STDERR_FILENO : STDOUT_FILENO);
        options.ignored = {SIGPIPE};
        if (c.how == How::ReportToAClosedPipe) {
            options.ignored.clear();  // held off by the program itself
        }
        break;
    default:
        break;
    }
    {
        Child child(options);
        if (c.how == How::NonBlockingWait) {
            close(in[0]);
            std::this_thread::sleep_for(200ms);
            (void)write(in[1], c.input.data(), c.input.size());
            close(in[1]);
        }
        else if (c.how == How::StoppedAndContinued) {
            if (child.sleeps()) {
                child.signal(SIGSTOP);
                std::this_thread::sleep_for(50ms);
                child.signal(SIGCONT);
            }
            child.feed(c.input);
        }
        else if (c.how != How::RegularFile) {
            child.feed(c.input);
        }
        (void)child.wait();
    }
    for (int const fd : {file, broken[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    std::string calls = drain(log);
    close(log);
    unlink(log_name);
    return calls;
}

// The filter as the binary under test's build makes it, run in this test's
// interpreter for calls of the binary's own processor.
class Filter {
public:
    Filter()
    {
        auto const read = processor_of(target().command.back());
        if (!read) {
            throw std::runtime_error(target().command.back() + " is not an ELF binary");
        }
        p_ = *read;
    }
    [[nodiscard]] Processor const& processor() const { return p_; }
    [[nodiscard]] std::uint32_t number(std::string const& call) const { return numbers_.at(call); }
    [[nodiscard]] bool names(std::string const& call) const { return numbers_.contains(call); }
    // Whether the call, made through the convention arch, is let through.
    [[nodiscard]] bool allows(std::uint32_t nr, std::vector<std::uint64_t> const& args,
                              std::uint32_t arch) const
    {
        Processor as = p_;
        as.arch = arch;
        return (run_filter(filter_, seccomp_data(as, nr, args), p_.big_endian) & action_mask) ==
               allow;
    }
    [[nodiscard]] bool allows(std::string const& call, std::vector<std::uint64_t> const& args) const
    {
        return allows(number(call), args, p_.arch);
    }

private:
    Processor p_{};
    std::vector<Instruction> filter_ = control_filter();
    std::map<std::string, std::uint32_t> numbers_ = control_calls();
};

// The filter lets through the calls of the binary's own convention, as its
// ELF header names it, and no other: a wrong AUDIT_ARCH line would have the
// kernel kill every run at its first call.
TEST(Sandbox, FilterIsForTheBinarysOwnConvention)
{
    if (auto const why = unconfined()) {
        GTEST_SKIP() << *why;
    }
    Filter const filter;
    std::uint32_t const arch = filter.processor().arch;
    std::ostringstream machine;
    machine << "its ELF header (machine " << filter.processor().machine << ") names "
            << audit_arch_name(arch) << " (0x" << std::hex << arch
            << "): its AUDIT_ARCH line in sandbox.h must name that";
    EXPECT_TRUE(filter.allows(filter.number("read"), {0}, arch)) << machine.str();
    // Another class, another byte order: each is another convention.
    EXPECT_FALSE(filter.allows(filter.number("read"), {0}, arch ^ 0x80000000)) << machine.str();
    EXPECT_FALSE(filter.allows(filter.number("read"), {0}, arch ^ 0x40000000)) << machine.str();
}

TEST_P(Calls, AreAllowedByTheFilter)
{
    if (auto const why = unconfined()) {
        GTEST_SKIP() << *why;
    }
    if (!emulated()) {
        GTEST_SKIP() << "the kernel holds the filter itself here (Sandbox.ConfinedBeforeItReads, "
                        "Sandbox/Killed)";
    }
    Filter const filter;
    // The filter and this reading of it can refuse: a call outside the
    // list, one on another descriptor.
    ASSERT_TRUE(filter.allows("read", {0}));
    ASSERT_FALSE(filter.allows("read", {1}));
    ASSERT_FALSE(filter.allows("write", {3}));
    ASSERT_FALSE(filter.allows("getpid", {}));

    std::string const log = log_of(GetParam());
    std::istringstream lines(log);
    std::regex const call(R"(^\d+ ([a-z0-9_]+)\(([^)]*)\))");
    bool confined = false;
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) {
            continue;
        }
        std::vector<std::uint64_t> const args = arguments(m[2]);
        if (!confined) {
            // prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ...), which qemu refuses
            confined = m[1] == "prctl" && args.size() >= 2 && args[0] == 22 && args[1] == 2;
            continue;
        }
        ASSERT_TRUE(filter.names(m[1])) << "a call the filter does not name: " << line;
        EXPECT_TRUE(filter.allows(m[1], args)) << "killed: " << line;
        ++checked;
    }
    EXPECT_TRUE(confined) << "the program never installed its filter:\n" << log;
    EXPECT_GT(checked, 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, Calls,
    testing::Values(Path{"NumberOnAPipe", How::Pipe, "5\n"}, Path{"EmptyInput", How::Pipe, ""},
                    Path{"RegularFileKeepsTheRest", How::RegularFile, "5 rest\n"},
                    Path{"NonBlockingWait", How::NonBlockingWait, "-7\n"},
                    Path{"StoppedAndContinued", How::StoppedAndContinued, "5\n"},
                    Path{"ReportToAClosedPipe", How::ReportToAClosedPipe, "5\n"},
                    Path{"GreetingToAClosedPipe", How::GreetingToAClosedPipe, "5\n"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
