// Input far larger than any buffer: the result is right and memory stays flat.

#include "run.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace {

#ifdef HELLO_SANITIZED
constexpr bool sanitized = true;  // the sanitizers' own memory swamps the figure
#else
constexpr bool sanitized = false;
#endif

constexpr long rss_limit_kib = 4L * 1024;

// The input is a prefix, 64 MiB of one byte and a suffix; it is built when
// the case runs, so that listing the tests costs nothing.
struct Long {
    char const* name;
    char const* prefix;
    char fill;
    char const* suffix;
    char const* err;
    char const* out;
};

std::string long_name(testing::TestParamInfo<Long> const& info) { return info.param.name; }

class LongInput : public testing::TestWithParam<Long> {};

TEST_P(LongInput, ReadsInConstantMemory)
{
    Long const& c = GetParam();
    std::string const input =
        std::string(c.prefix).append(std::size_t{64} << 20, c.fill).append(c.suffix);
    Result const r = run(input, {.peak_rss = true});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    if (!sanitized) {
        EXPECT_LT(r.peak_rss_kib, rss_limit_kib);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, LongInput,
    testing::Values(
        Long{"Digits", "", '7', "", "Error: It is positive\n", "Hello, World 2147483647\n"},
        Long{"ZerosThenNumber", "-", '0', "12\n", "Error: It is negative\n",
             "Hello, World -12       \n"},
        Long{"BlanksThenNumber", "", ' ', "-9\n", "Error: It is negative\n",
             "Hello, World -9        \n"},
        Long{"BlanksOnly", "", ' ', "", "Error: It is negative\n", "Hello, World 0         \n"}),
    long_name);

}  // namespace
