// Runs the built hello as a separate process and captures what it does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>

struct Result {
    std::string out;        // bytes written to standard output
    std::string err;        // bytes written to standard error
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it, if one did
    long peak_rss_kib = 0;  // peak resident memory, when asked for
};

// Descriptor changes applied after the defaults (standard input a pipe fed
// with the input, standard output and error each captured in a file), to
// close a descriptor or point it elsewhere.
using Redirect = std::function<void(posix_spawn_file_actions_t&)>;

struct Options {
    Redirect redirect{};
    std::vector<std::string> args{};
    bool peak_rss = false;  // measure the program's peak resident memory
};

Result run(std::string_view input, Options const& options = {});
