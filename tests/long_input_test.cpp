// Input far larger than any buffer: the result is right and memory stays flat.

#include "run.hpp"

#include "program.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr long rss_limit_kib = 4L * 1024;

// The input is a prefix, 64 MiB of one byte and a suffix; it is built when
// the case runs, so that listing the tests costs nothing.
struct Long {
    char const* name;
    char const* prefix;
    char fill;
    char const* suffix;
    std::string err;
    char const* out;
};

std::string long_name(testing::TestParamInfo<Long> const& info) { return info.param.name; }

void PrintTo(Long const& c, std::ostream* os)
{
    *os << c.name << " on " << shown(c.prefix) << ", 64 MiB of " << shown({&c.fill, 1}) << ", "
        << shown(c.suffix);
}

class LongInput : public testing::TestWithParam<Long> {};

std::string input_of(Long const& c)
{
    return std::string(c.prefix).append(std::size_t{64} << 20, c.fill).append(c.suffix);
}

TEST_P(LongInput, GivesTheNumber)
{
    Long const& c = GetParam();
    Result const r = run(input_of(c));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, text(c.out));
    EXPECT_EQ(r.status, 0);
}

TEST_P(LongInput, ReadsInConstantMemory)
{
    if (target().sanitized) {
        GTEST_SKIP() << "the sanitizers' own memory swamps the figure";
    }
    if (emulated()) {
        GTEST_SKIP() << "the peak under an emulator is the emulator's";
    }
    Long const& c = GetParam();
    Result const r = run(input_of(c), {.peak_rss = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.peak_rss_kib, rss_limit_kib);
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, LongInput,
    testing::Values(
        Long{"Digits", "", '7', "", report(1), "Hello, World 2147483647\n"},
        Long{"ZerosThenNumber", "-", '0', "12\n", report(0), "Hello, World -12       \n"},
        Long{"BlanksThenNumber", "", ' ', "-9\n", report(0), "Hello, World -9        \n"},
        Long{"BlanksOnly", "", ' ', "", report(0), "Hello, World 0         \n"}),
    long_name);

}  // namespace
