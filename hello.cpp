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
    char buf[64 * 1024];
    ssize_t len = 0;
    ssize_t pos = 0;
    bool at_end = false;
    int read_errno = 0;

    // The next byte, or EOF. End of input is latched: asking a terminal
    // again after its end of file would wait for another line.
    auto peek = [&]() -> int {
        if (pos == len && !at_end) {
            pos = 0;
            len = read(STDIN_FILENO, buf, sizeof buf);
            at_end = len <= 0;
            if (len < 0) {
                read_errno = errno;
                len = 0;
            }
        }
        return pos < len ? static_cast<unsigned char>(buf[pos]) : EOF;
    };

    int c = peek();
    // White space of the C locale: blank, \t, \n, \v, \f, \r.
    while (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos;
        c = peek();
    }
    bool const negative = c == '-';
    if (c == '+' || c == '-') {
        ++pos;
        c = peek();
    }
    // The magnitude stops growing one past INT_MAX, which is the magnitude
    // of INT_MIN; the rest of a long run of digits is still consumed.
    constexpr std::uint64_t cap = std::uint64_t{INT_MAX} + 1;
    std::uint64_t magnitude = 0;
    while (c >= '0' && c <= '9') {
        magnitude = std::min(magnitude * 10 + static_cast<unsigned>(c - '0'), cap);
        ++pos;
        c = peek();
    }
    int const n = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                           : static_cast<int>(std::min<std::uint64_t>(magnitude, INT_MAX));

    // Give back what was read past the number, so that the next reader of a
    // regular file starts right after it. A pipe or terminal cannot seek;
    // there the rest of the block is lost, as with any buffered reader.
    if (pos < len) {
        (void)lseek(STDIN_FILENO, pos - len, SEEK_CUR);
    }

    int status = EXIT_SUCCESS;
    if (std::fputs(n > 0 ? "Error: It is positive\n" : "Error: It is negative\n", stderr) == EOF) {
        status = EXIT_FAILURE;
    }
    // Closing stdout here, not at exit, is what lets a failed write be seen
    // and reported in the exit status.
    if (std::printf("Hello, World %-10d\n", n) < 0 || std::fclose(stdout) == EOF) {
        std::fprintf(stderr, "hello: write error: %s\n", std::strerror(errno));
        status = EXIT_FAILURE;
    }
    if (read_errno != 0) {
        std::fprintf(stderr, "hello: read error: %s\n", std::strerror(read_errno));
        status = EXIT_FAILURE;
    }
    return status;
}
