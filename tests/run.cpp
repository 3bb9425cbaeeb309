#include "run.hpp"

#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Long enough for a 64 MiB input under the sanitizers or wine; a program
// that waits for input that will not come is killed after it.
constexpr int time_limit_ms =
    std::chrono::duration_cast<std::chrono::milliseconds>(wait_limit).count();

// Takes the error from errno, so nothing that could change errno may run between the failed call
// and this one.
[[noreturn]] void fail(char const* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// The path as a program of the program's own system names it: under wine,
// the root of the Unix file system is drive Z:.
std::string native_path(std::string path)
{
    // For a Windows target "/build/hello.exe" becomes "Z:\build\hello.exe"; relative and empty
    // paths pass through unchanged.
    if (on_windows() && !path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path.insert(0, "Z:");
    }
    return path;
}

// Also used for calls such as pipe2 that return 0 instead of a descriptor, since only a negative
// result counts as failure.
int checked(int fd, char const* what)
{
    if (fd < 0) {
        fail(what);
    }
    return fd;
}

// The -1 makes a second call do nothing: wait() closes input_ and the destructor closes it again,
// by when the number may belong to another file.
void close_fd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The whole of a file the program wrote.
std::string slurp(int fd)
{
    // The child wrote through a duplicate of this descriptor, and duplicates share one offset, so
    // without the rewind the read would start at the end of the output.
    if (lseek(fd, 0, SEEK_SET) < 0) {
        fail("lseek");
    }
    return drain(fd);
}

// Waits up to the time limit for the process to end.
bool ends_in_time(pid_t pid)
{
    // A pidfd turns readable when the process ends, which gives a wait with a time limit that does
    // not reap it. The pid therefore stays valid for the kill and wait4 in wait().
    int const pidfd = checked(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");
    pollfd ended{pidfd, POLLIN, 0};
    int n = 0;
    while ((n = poll(&ended, 1, time_limit_ms)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return n > 0;
}

// One build of targets.tsv, by name, as the configure read the table.
Target target_row(std::string const& wanted)
{
    for (Row const& row : target_rows) {
        if (row.name != wanted) {
            continue;
        }
        std::string const name = row.name;
        std::string const build = std::string(source_dir) + "/build/" + row.preset;
        std::string emulator = row.emulator;
        Target t;
        t.system = name.find("-windows-") != std::string::npos ? "windows" : "linux";
        t.runtime = row.runtime;
        t.sanitized = std::string_view(row.kind) != "release";
        t.confined = t.system == "linux" && !t.sanitized;
        t.tools = build + "/test-tools";
        if (emulator == "wine64") {
            // wine maps a page of Windows' own at a fixed address. In a
            // randomized Linux address space something else holds it about
            // once in 3,000 starts, and wine fails with "failed to map the
            // shared user data". So wine's process runs with the layout
            // fixed; hello.exe's own layout is still wine's to choose.
            if (setarch_path[0] != '\0') {
                // These words come before the emulator, giving setarch -R wine64 hello.exe.
                t.command = {setarch_path, "-R"};
            }
            t.wine_prefix = std::string(wine_prefixes) + "/wine-prefix-" + name;
            emulator = wine64_path;
        }
        // A "-" in the table marks a build that runs without an emulator.
        if (emulator != "-") {
            t.command.push_back(emulator);
        }
        // The program must stay the last word: the Child constructor replaces back() and inserts
        // options just before it.
        t.command.push_back(build + (t.system == "windows" ? "/hello.exe" : "/hello"));
        return t;
    }
    throw std::runtime_error("targets.tsv had no build " + wanted +
                             " when the suite was configured");
}

// The environment of a child: the test's own, and under wine its prefix.
std::vector<char*> child_environment()
{
    // Static because the returned vector holds bare pointers into these strings, which must
    // outlive the call.
    static std::vector<std::string> const added = [] {
        std::vector<std::string> words;
        if (!target().wine_prefix.empty()) {
            words = {"WINEPREFIX=" + target().wine_prefix, "WINEDEBUG=-all"};
        }
        return words;
    }();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited values are dropped for every target, so the caller's own wine settings cannot
        // reach the child. The lengths include the equals sign, so only these exact names match.
        if (std::strncmp(*e, "WINEPREFIX=", 11) != 0 && std::strncmp(*e, "WINEDEBUG=", 10) != 0) {
            env.push_back(*e);
        }
    }
    for (std::string const& word : added) {
        env.push_back(const_cast<char*>(word.c_str()));
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

// The choice is made at the first call, and later changes to the variable have no effect. An empty
// variable counts as unset, and an unknown name throws.
Target const& target()
{
    static Target const t = [] {
        char const* name = std::getenv("HELLO_TEST_TARGET");
        if (name != nullptr && name[0] != '\0') {
            return target_row(name);
        }
        Target native;
        native.command = {native_program};
        native.system = "linux";
        native.runtime = "glibc";
        native.sanitized = native_sanitized;
        native.confined = native_confined;
        native.tools = native_tools;
        return native;
    }();
    return t;
}

// Output goes to memory files and not to pipes, so a child that writes a lot cannot block on a
// full pipe while the test is still feeding it, and no reader thread is needed.
Child::Child(Options const& options)
{
    // The test process must survive a child that leaves its input unread.
    // Both signals are ignored here so that a child can inherit that; each
    // child gets the default action back below unless it asks otherwise.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    int pipe_fds[2];
    // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
    // seeing the end of its input. The duplicates made by the file actions do not carry the flag.
    checked(pipe2(pipe_fds, O_CLOEXEC), "pipe2");
    int in_read = pipe_fds[0];
    input_ = pipe_fds[1];
    out_ = checked(memfd_create("stdout", MFD_CLOEXEC), "memfd_create");
    err_ = checked(memfd_create("stderr", MFD_CLOEXEC), "memfd_create");
    if (options.peak_rss) {
        rss_ = checked(memfd_create("peak_rss", MFD_CLOEXEC), "memfd_create");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_, STDERR_FILENO);
    // Actions run in the order they are added, so the caller's redirections override the three
    // above. Descriptor 3 comes last because one of the earlier sources may itself have that
    // number and must be copied before it is overwritten.
    if (options.redirect) {
        options.redirect(actions);
    }
    if (rss_ >= 0) {
        posix_spawn_file_actions_adddup2(&actions, rss_, 3);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int const sig : {SIGPIPE, SIGXFSZ}) {
        if (std::find(options.ignored.begin(), options.ignored.end(), sig) ==
            options.ignored.end()) {
            sigaddset(&defaults, sig);
        }
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask is set even when nothing is to be blocked, so the child does not inherit the
    // blocked signals of the calling thread.
    sigset_t mask;
    sigemptyset(&mask);
    for (int const sig : options.blocked) {
        sigaddset(&mask, sig);
    }
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The final order is prefix, peak_rss, setarch and emulator, emulator options, launcher,
    // program, arguments. The vector points into options and command, so command must be complete
    // before its words are added.
    std::vector<char*> argv;
    for (auto const& word : options.prefix) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    if (options.peak_rss) {
        argv.push_back(const_cast<char*>(peak_rss_path));
    }
    std::vector<std::string> command = target().command;
    if (!options.program.empty()) {
        command.back() = options.program;
    }
    // With a single word in the command there is no emulator to take the options, and they are
    // left out.
    if (!options.emulator_options.empty() && command.size() > 1) {
        command.insert(command.end() - 1, options.emulator_options.begin(),
                       options.emulator_options.end());
    }
    // The launcher runs on the target system and receives the program as its argument, so that
    // path must be in the target's own form.
    if (!options.launcher.empty()) {
        command.insert(command.end() - 1, options.launcher.begin(), options.launcher.end());
        command.back() = native_path(command.back());
    }
    for (auto const& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    for (auto const& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<char*> env = child_environment();
    int const rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a read end, a write to a child that had stopped reading would block
    // on a full pipe and not fail with EPIPE, which feed() relies on.
    close(in_read);
    // posix_spawnp returns its error code, so it is put into errno for fail().
    if (rc != 0) {
        errno = rc;
        fail("posix_spawn");
    }
}

// Ends a child that was never waited for, as when a test leaves early. After wait() pid_ is -1 and
// no signal is sent.
Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_fd(input_);
    close_fd(out_);
    close_fd(err_);
    close_fd(rss_);
}

// The program stops reading at the end of the number, so a closed pipe
// (EPIPE) is the normal end of this. Not const: it changes the child.
void Child::feed(std::string_view input)  // NOLINT(readability-make-member-function-const)
{
    while (!input.empty()) {
        // A write may take only part of the input, so the loop drops what was accepted and offers
        // the rest.
        ssize_t const n = write(input_, input.data(), input.size());
        if (n < 0) {
            if (errno == EPIPE) {
                return;
            }
            fail("write");
        }
        input.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::signal(int sig) const { kill(pid_, sig); }

bool Child::sleeps() const
{
    std::string const stat = "/proc/" + std::to_string(pid_) + "/stat";
    for (auto until = std::chrono::steady_clock::now() + wait_limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        // pid (name) state ...: the name may hold blanks, but not ") ".
        std::ifstream file(stat);
        std::string const line(std::istreambuf_iterator<char>(file), {});
        auto const end = line.rfind(") ");
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') {
            return true;
        }
    }
    return false;
}

// The rchar figure counts bytes returned by read calls of the whole process, including any made
// while it starts. The result is -1 if the figure cannot be found.
long Child::bytes_read() const
{
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    for (std::string field; io >> field;) {
        long value = 0;
        io >> value;
        if (field == "rchar:") {
            return value;
        }
    }
    return -1;
}

// The colon in the key keeps a name from matching a longer one that begins the same way. A missing
// field and an empty one both give "".
std::string Child::status_field(std::string const& name) const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string const key = name + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            auto const value = line.find_first_not_of(" \t", key.size());
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

bool Child::has_read(long bytes) const
{
    for (auto until = std::chrono::steady_clock::now() + wait_limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        if (bytes_read() >= bytes) {
            return sleeps();
        }
    }
    return false;
}

// Closing the input first gives the child its end of file; otherwise a program reading to the end
// would sit until the time limit. A child killed at the limit is still reaped, and what it wrote
// so far is returned.
Result Child::wait()
{
    close_fd(input_);
    Result result;
    if (!ends_in_time(pid_)) {
        kill(pid_, SIGKILL);
        result.timed_out = true;
    }
    int wstatus = 0;
    rusage usage{};
    if (wait4(pid_, &wstatus, 0, &usage) < 0) {
        fail("wait4");
    }
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    result.out = slurp(out_);
    result.err = slurp(err_);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    // A peak_rss killed at the time limit may have written no figure, and stol throws on an empty
    // string.
    if (rss_ >= 0 && !result.timed_out) {
        result.peak_rss_kib = std::stol(slurp(rss_));
    }
    return result;
}

// Reads from the current offset, which lets a test see exactly what the program left unread in a
// file.
std::string drain(int fd)
{
    std::string bytes;
    char block[64 * 1024];
    for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
        if (n < 0) {
            fail("read");
        }
        bytes.append(block, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The offset is set back to the start so the child reads from the first byte. The caller owns the
// descriptor and must close it.
int file_holding(std::string_view bytes)
{
    int const fd = checked(memfd_create("stdin", MFD_CLOEXEC), "memfd_create");
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        fail("a file on standard input");
    }
    return fd;
}

Redirect dup_onto(int from, int fd)
{
    // The values are captured by copy because the action is added later, in the Child constructor;
    // the source descriptor must still be open then.
    return [=](posix_spawn_file_actions_t& fa) { posix_spawn_file_actions_adddup2(&fa, from, fd); };
}

bool wine_failed_to_start(Result const& r)
{
    constexpr std::string_view message = "wine: failed to map the shared user data";
    return r.status > 0 && r.out.empty() && r.err.compare(0, message.size(), message) == 0;
}

Result run(std::string_view input, Options const& options)
{
    // Each attempt needs a new Child, since its pipe and memory files serve a single run.
    auto const once = [&] {
        Child child(options);
        child.feed(input);
        return child.wait();
    };
    Result result = once();
    // About once in 1,500 starts under load wine fails before the program
    // runs, and says so; that start is tried once more. A failure of the
    // program's own is never tried again.
    if (on_windows() && wine_failed_to_start(result)) {
        std::fprintf(stderr, "wine failed to start, so it is started once more: %s",
                     result.err.c_str());
        result = once();
    }
    return result;
}

bool on_windows() { return target().system == "windows"; }

bool emulated() { return target().command.size() > 1; }

// The expected text gains a carriage return before each newline for Windows, where C runtimes
// write "\n" that way in text mode.
std::string text(std::string_view lines)
{
    if (!on_windows()) {
        return std::string(lines);
    }
    std::string translated;
    for (char const c : lines) {
        if (c == '\n') {
            translated += '\r';
        }
        translated += c;
    }
    return translated;
}

// The number is padded on the right to ten columns: 12 is followed by eight blanks, while INT_MIN
// has eleven characters and simply runs longer.
std::string greeting(int number)
{
    char line[64];
    std::snprintf(line, sizeof line, "Hello, World %-10d\n", number);
    return text(line);
}

std::string shown(std::string_view bytes)
{
    std::string out = "\"";
    for (char const ch : bytes.substr(0, 80)) {
        // Without the cast, a byte such as 0x80 could be negative as a char and would print as
        // more than two hex digits, overrunning the escape.
        auto const c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        }
        else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        }
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
    return bytes.size() > 80 ? out + "... (" + std::to_string(bytes.size()) + " bytes)" : out;
}

// The signature is the one EXPECT_PRED_FORMAT2 calls: the source text of both arguments, then
// their values.
testing::AssertionResult same_bytes(char const* found_text, char const* wanted_text,
                                    std::string_view found, std::string_view wanted)
{
    if (found == wanted) {
        return testing::AssertionSuccess();
    }
    // If one string is a prefix of the other, the mismatch falls at the end of the shorter one.
    auto const first = std::mismatch(found.begin(), found.end(), wanted.begin(), wanted.end());
    auto const at = static_cast<std::size_t>(first.first - found.begin());
    // Shows up to 16 bytes of context before the difference: one at byte 100 gives a 48-byte
    // window starting at byte 84.
    std::size_t const from = at > 16 ? at - 16 : 0;
    return testing::AssertionFailure()
           << found_text << " is not " << wanted_text << ": " << found.size() << " bytes against "
           << wanted.size() << ", first differing at byte " << at << "; from byte " << from << ", "
           << shown(found.substr(std::min(from, found.size()), 48)) << " against "
           << shown(wanted.substr(std::min(from, wanted.size()), 48));
}

// Zero is reported as negative, since only numbers above zero take the first message.
std::string report(int number)
{
    return text(number > 0 ? "Error: It is positive\n" : "Error: It is negative\n");
}

std::string complaint(char const* what, int err)
{
    return text(std::string("hello: ") + what + " error: " + reason(err) + "\n");
}

std::string reason(int err)
{
    // musl words a few errors its own way; glibc and Windows' C runtimes
    // agree on the ones the program meets.
    static std::map<int, std::string> const musl = {
        {EIO, "I/O error"},
        {EBADF, "Bad file descriptor"},
        {EAGAIN, "Resource temporarily unavailable"},
        {EISDIR, "Is a directory"},
        {ENOSPC, "No space left on device"},
        {EPIPE, "Broken pipe"},
        {EFBIG, "File too large"},
        {EINVAL, "Invalid argument"},
        {EPERM, "Operation not permitted"},
        {ECONNRESET, "Connection reset by peer"},
        {ENOMEM, "Out of memory"},
    };
    // An error missing from the table gives a placeholder, which shows up in the failed comparison
    // along with its number.
    if (target().runtime == "musl") {
        auto const found = musl.find(err);
        return found != musl.end() ? found->second
                                   : "(no text known for errno " + std::to_string(err) + ")";
    }
    return std::strerror(err);
}
