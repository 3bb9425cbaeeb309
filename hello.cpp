// hello: read a decimal integer from standard input, report its sign on
// standard error and greet it on standard output.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main()
{
    // The number is parsed here rather than by scanf("%d"), which keeps
    // every digit in memory, wraps what does not fit and leaves the value
    // unset when nothing converts. This reads in fixed blocks, saturates at
    // the limits of int and yields 0 when there is no number.
    char buf[64 * 1024 + 1];  // a block, and the NUL that ends it
    ssize_t len = 0;          // bytes in buf
    ssize_t pos = 0;          // next unread byte in buf
    bool at_end = false;
    int read_errno = 0;

    // True while a byte is left, reading the next block once the last is
    // used up. The end of input is latched: asking a terminal again after
    // its end of file would wait for another line.
    auto const more = [&]() -> bool {
        if (pos < len) {
            return true;
        }
        if (at_end) {
            return false;
        }
        ssize_t const n = read(STDIN_FILENO, buf, sizeof buf - 1);
        if (n < 0) {
            read_errno = errno;
        }
        at_end = n <= 0;
        pos = 0;
        len = std::max<ssize_t>(n, 0);
        buf[len] = '\0';
        return len > 0;
    };

    // Consumes a run of bytes from set, however many blocks it spans.
    // strspn stops at the NUL after the block, and at a NUL in the input,
    // which is in no set.
    auto const skip = [&](char const* set) {
        while (more()) {
            pos += static_cast<ssize_t>(std::strspn(&buf[pos], set));
            if (pos < len) {
                return;
            }
        }
    };

    skip(" \t\n\v\f\r");  // the white space of the C locale
    // cppcheck-suppress uninitvar ; more() is true only once a read filled buf
    bool const negative = more() && buf[pos] == '-';
    if (more() && (buf[pos] == '+' || buf[pos] == '-')) {
        ++pos;
    }
    skip("0");  // leading zeros add nothing
    // Once the magnitude is past that of INT_MIN the number can only
    // saturate; the digits after that are consumed but change nothing.
    constexpr std::uint64_t cap = std::uint64_t{INT_MAX} + 1;
    std::uint64_t magnitude = 0;
    while (magnitude < cap && more() && buf[pos] >= '0' && buf[pos] <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(buf[pos] - '0');
        ++pos;
    }
    skip("0123456789");
    magnitude = std::min(magnitude, cap);
    int const number = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                                : static_cast<int>(std::min<std::uint64_t>(magnitude, INT_MAX));

    // Give back what was read past the number, so that the next reader of a
    // regular file starts right after it. A pipe or terminal cannot seek;
    // there the rest of the block is lost, as with any buffered reader.
    if (pos < len) {
        (void)lseek(STDIN_FILENO, pos - len, SEEK_CUR);
    }

    char const* report = number > 0 ? "Error: It is positive\n" : "Error: It is negative\n";
    int status = std::fputs(report, stderr) == EOF ? EXIT_FAILURE : EXIT_SUCCESS;
    // Closing stdout here, not at exit, is what lets a failed write be seen
    // and reported in the exit status.
    if (std::printf("Hello, World %-10d\n", number) < 0 || std::fclose(stdout) == EOF) {
        std::fprintf(stderr, "hello: write error: %s\n", std::strerror(errno));
        status = EXIT_FAILURE;
    }
    if (read_errno != 0) {
        std::fprintf(stderr, "hello: read error: %s\n", std::strerror(read_errno));
        status = EXIT_FAILURE;
    }
    return status;
}
