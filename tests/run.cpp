#include "run.hpp"

#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(char const* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A file descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd)
    {
        if (fd_ < 0) {
            fail("open");
        }
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

std::string slurp(int fd)
{
    std::string text;
    char block[64 * 1024];
    if (lseek(fd, 0, SEEK_SET) < 0) {
        fail("lseek");
    }
    for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
        if (n < 0) {
            fail("read");
        }
        text.append(block, static_cast<std::size_t>(n));
    }
    return text;
}

// Feeds the child's standard input. The child stops reading at the end of
// the number, so a closed pipe (EPIPE) is the normal end of this.
void feed(int fd, std::string_view input)
{
    while (!input.empty()) {
        ssize_t const n = write(fd, input.data(), input.size());
        if (n < 0) {
            if (errno == EPIPE) {
                return;
            }
            fail("write");
        }
        input.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Result run(std::string_view input, Options const& options)
{
    // The test process must survive a child that leaves its input unread;
    // the child itself gets the default action back below.
    std::signal(SIGPIPE, SIG_IGN);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        fail("pipe2");
    }
    Fd in_read(pipe_fds[0]);
    Fd in_write(pipe_fds[1]);
    Fd out(memfd_create("stdout", MFD_CLOEXEC));
    Fd err(memfd_create("stderr", MFD_CLOEXEC));
    std::optional<Fd> rss;
    if (options.peak_rss) {
        rss.emplace(memfd_create("peak_rss", MFD_CLOEXEC));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
    if (options.redirect) {
        options.redirect(actions);
    }
    if (rss) {
        posix_spawn_file_actions_adddup2(&actions, rss->get(), 3);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    if (options.peak_rss) {
        argv.push_back(const_cast<char*>(PEAK_RSS_PATH));
    }
    argv.push_back(const_cast<char*>(HELLO_PATH));
    for (auto const& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    int const rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        fail("posix_spawn");
    }

    in_read.reset();
    feed(in_write.get(), input);
    in_write.reset();

    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) < 0) {
        fail("waitpid");
    }

    Result result;
    result.out = slurp(out.get());
    result.err = slurp(err.get());
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    if (rss) {
        result.peak_rss_kib = std::stol(slurp(rss->get()));
    }
    return result;
}
