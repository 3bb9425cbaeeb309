// Randomized inputs in the shape of what the program reads. Each input is
// built from a value chosen first, so the expected output comes from the
// generator and not from parsing the text a second time.
//
// The seed is printed with any failure; HELLO_TEST_SEED=N repeats a run.

#include "run.hpp"

#include "program.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Generated {
    std::string input;
    int value;
    std::string rest;      // what follows the number, which the read must leave
    bool in_file = false;  // given as a regular file, where that rest is kept
};

// The int nearest to the number with this sign and magnitude.
std::int64_t saturated(bool negative, std::uint64_t magnitude)
{
    auto const m = static_cast<std::int64_t>(std::min(magnitude, std::uint64_t{INT_MAX} + 1));
    return negative ? -m : std::min<std::int64_t>(m, INT_MAX);
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Generated next()
    {
        std::string input = white_space();

        int const signs = pick(0, 9) < 6 ? 0 : pick(1, 2);
        // A second sign ends the read before it, as the first byte that
        // cannot continue the number.
        std::size_t const second_sign = input.size() + 1;
        bool negative = false;
        for (int i = 0; i < signs; ++i) {
            bool const minus = pick(0, 1) == 1;
            if (i == 0) {
                negative = minus;
            }
            input += minus ? '-' : '+';
        }

        // Digits: none, or leading zeros, a value, and possibly eleven or
        // more extra digits, which put it far past any 64-bit number.
        bool const digits = pick(0, 9) != 0;
        std::int64_t value = 0;
        if (digits) {
            input.append(static_cast<std::size_t>(pick(0, 3) == 0 ? pick(1, 30) : 0), '0');
            std::uint64_t magnitude = magnitude_value();
            input += std::to_string(magnitude);
            if (magnitude != 0 && pick(0, 4) == 0) {
                for (int i = pick(11, 50); i > 0; --i) {
                    input += static_cast<char>('0' + pick(0, 9));
                }
                magnitude = UINT64_MAX;
            }
            value = saturated(negative, magnitude);
        }
        std::size_t end = input.size();
        if (signs == 2) {
            value = 0;
            end = second_sign;
        }

        input += tail(digits || signs > 0);
        return {input, static_cast<int>(value), input.substr(end), pick(0, 1) == 1};
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string white_space()
    {
        static constexpr char set[] = " \t\n\v\f\r";
        int const kind = pick(0, 19);
        // Mostly short runs; now and then one that ends near the edge of the
        // program's first read block, so that the number straddles two reads.
        int const edge = static_cast<int>(read_block);
        int const length = kind < 16   ? pick(0, 4)
                           : kind < 19 ? pick(5, 300)
                                       : pick(edge - 6, edge + 4);
        std::string s;
        for (int i = 0; i < length; ++i) {
            s += set[pick(0, 5)];
        }
        return s;
    }

    std::uint64_t magnitude_value()
    {
        constexpr std::uint64_t limit = std::uint64_t{INT_MAX} + 1;
        switch (pick(0, 4)) {
        case 0:
            return static_cast<std::uint64_t>(pick(0, 999));
        case 1:  // around the limits of int
            return limit - 3 + static_cast<std::uint64_t>(pick(0, 6));
        case 2:
            return std::uniform_int_distribution<std::uint64_t>(0, UINT32_MAX)(rng_);
        case 3:
            return std::uniform_int_distribution<std::uint64_t>(0, limit)(rng_);
        default:
            return std::uniform_int_distribution<std::uint64_t>()(rng_);
        }
    }

    // Arbitrary bytes, NUL and 0x80 and above among them. The first byte
    // must not continue what came before: after a sign or digits it is no
    // digit; with nothing read yet it is no white space, sign or digit.
    std::string tail(bool after_number)
    {
        std::string s;
        for (int i = pick(0, 8); i > 0; --i) {
            s += static_cast<char>(pick(0, 255));
        }
        if (!s.empty()) {
            auto const first = static_cast<unsigned char>(s[0]);
            bool const digit = first >= '0' && first <= '9';
            bool const space = first == ' ' || (first >= '\t' && first <= '\r');
            bool const sign = first == '+' || first == '-';
            if (digit || (!after_number && (space || sign))) {
                s[0] = 'x';
            }
        }
        return s;
    }

    std::mt19937_64 rng_;
};

// Eight shards of 400 cases each, so that CTest can run them side by side;
// each shard draws from the seed plus its number. Each case is given on a
// pipe or as a regular file, whose offset must be left on the first byte
// after the number.
class Random : public testing::TestWithParam<int> {};

TEST_P(Random, InputsGiveTheValueTheyWereBuiltFrom)
{
    char const* env = std::getenv("HELLO_TEST_SEED");
    std::uint64_t const seed =
        env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
    SCOPED_TRACE("HELLO_TEST_SEED=" + std::to_string(seed));

    Generator generate(seed + static_cast<std::uint64_t>(GetParam()));
    for (int i = 0; i < 400 && !HasFailure(); ++i) {
        Generated const g = generate.next();
        SCOPED_TRACE("case " + std::to_string(i) + (g.in_file ? ", file " : ", pipe ") +
                     shown(g.input));
        int const file = g.in_file ? file_holding(g.input) : -1;
        Result const r =
            g.in_file ? run("", {.redirect = dup_onto(file, STDIN_FILENO)}) : run(g.input);
        EXPECT_EQ(r.err, report(g.value > 0 ? 1 : 0));
        EXPECT_EQ(r.out, greeting(g.value));
        EXPECT_EQ(r.status, 0);
        if (g.in_file) {
            EXPECT_PRED_FORMAT2(same_bytes, drain(file), g.rest) << "the rest left in the file";
            close(file);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Random, testing::Range(0, 8));

}  // namespace
