// The docs' examples, run as tests: each row of the README's table of
// behaviour and each console example of the README and of the manual page,
// read from the docs themselves, so that a doc that drifts from the
// program fails, naming its file and line.

#include "run.hpp"

#include "program.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Line {
    std::string where;  // FILE:LINE
    std::string text;
};

std::vector<Line> lines_of(std::string const& file)
{
    std::ifstream in(std::string(source_dir) + "/" + file);
    std::vector<Line> lines;
    std::string read;
    for (int number = 1; std::getline(in, read); ++number) {
        lines.push_back({file + ":" + std::to_string(number), read});
    }
    return lines;
}

// The texts between backticks in a cell.
std::vector<std::string> quoted(std::string const& cell)
{
    std::vector<std::string> found;
    static std::regex const code("`([^`]*)`");
    for (std::sregex_iterator at(cell.begin(), cell.end(), code), end; at != end; ++at) {
        found.push_back((*at)[1]);
    }
    return found;
}

// A row's cells, without the table's outer bars.
std::vector<std::string> cells(std::string const& row)
{
    std::vector<std::string> found;
    std::string::size_type from = 1;
    for (std::string::size_type bar; (bar = row.find(" |", from)) != std::string::npos;
         from = bar + 2) {
        std::string const cell = row.substr(from, bar - from);
        std::string::size_type const start = cell.find_first_not_of(' ');
        found.push_back(start == std::string::npos ? "" : cell.substr(start));
    }
    return found;
}

// The rows of the README's table of behaviour.
std::vector<Line> behaviour_rows()
{
    std::vector<Line> rows;
    bool in_table = false;
    for (Line const& line : lines_of("README.md")) {
        if (line.text == "| Input | Standard error | Standard output | Status |") {
            in_table = true;
        }
        else if (in_table && line.text.rfind("|---", 0) == 0) {
            continue;
        }
        else if (in_table && line.text.rfind("| ", 0) == 0) {
            rows.push_back(line);
        }
        else if (in_table) {
            break;
        }
    }
    return rows;
}

// The inputs a row lists: its texts in backticks, and the words "empty"
// and "only white space". A row that begins with neither describes a
// condition, and lists none.
std::vector<std::string> inputs_of(std::string const& cell)
{
    if (cell.rfind('`', 0) != 0 && cell.rfind("no number:", 0) != 0) {
        return {};
    }
    std::vector<std::string> inputs = quoted(cell);
    if (cell.find("empty") != std::string::npos) {
        inputs.emplace_back("");
    }
    if (cell.find("only white space") != std::string::npos) {
        inputs.emplace_back(" \t\n");
    }
    return inputs;
}

TEST(Docs, ReadmeBehaviourTableHoldsForEachInput)
{
    std::vector<Line> const rows = behaviour_rows();
    ASSERT_GE(rows.size(), 10U) << "README.md has no table of behaviour";
    for (Line const& row : rows) {
        std::vector<std::string> const c = cells(row.text);
        ASSERT_EQ(c.size(), 4U) << row.where << ": not four cells: " << row.text;
        for (std::string const& input : inputs_of(c[0])) {
            std::vector<std::string> const err = quoted(c[1]);
            std::vector<std::string> const out = quoted(c[2]);
            ASSERT_EQ(err.size(), 1U) << row.where << ": no one line of standard error";
            ASSERT_EQ(out.size(), 1U) << row.where << ": no one line of standard output";
            Result const r = run(input);
            std::string const said = row.where + ": the row for input " + shown(input);
            EXPECT_EQ(r.err, text(err[0] + "\n")) << said;
            EXPECT_EQ(r.out, text(out[0] + "\n")) << said;
            EXPECT_EQ(std::to_string(r.status), c[3]) << said;
        }
    }
}

// What every test source says, for the rows that a test stands for.
std::string test_sources()
{
    std::string all;
    for (auto const& entry :
         std::filesystem::directory_iterator(std::string(source_dir) + "/tests")) {
        if (entry.path().extension() == ".cpp") {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    return all;
}

// A row that describes a condition (a full device, a terminal that hangs
// up) is held by the tests that make it, each marked with the row's words
// before their first " (": README row: "WORDS". What is returned names each
// condition row that the sources mark with no test.
std::vector<std::string> unmarked_conditions(std::string const& sources)
{
    std::vector<std::string> unmarked;
    for (Line const& row : behaviour_rows()) {
        std::string const first = cells(row.text).at(0);
        if (!inputs_of(first).empty()) {
            continue;
        }
        std::string const words = first.substr(0, first.find(" ("));
        if (sources.find("README row: \"" + words + "\"") == std::string::npos) {
            std::string said = row.where;
            said.append(": no test stands for the row \"").append(words);
            said.append("\": mark the tests that make it with // README row: \"").append(words);
            unmarked.push_back(said.append("\""));
        }
    }
    return unmarked;
}

bool tree_checks_here()
{
    // The tests that stand for a row are the same source for every build.
    return target().command.empty() || target().command.front() == native_program;
}

TEST(Docs, ReadmeBehaviourTableHasATestForEachCondition)
{
    if (!tree_checks_here()) {
        GTEST_SKIP() << "the tests that stand for a row are the same source for every build";
    }
    for (std::string const& unmarked : unmarked_conditions(test_sources())) {
        ADD_FAILURE() << unmarked;
    }
}

// The check above, on the test sources with every mark taken out: it must
// name each condition row of the table, and there must be some.
TEST(DocsControl, ReadmeBehaviourTableHasATestForEachCondition)
{
    if (!tree_checks_here()) {
        GTEST_SKIP() << "the tests that stand for a row are the same source for every build";
    }
    std::string sources = test_sources();
    std::string const mark = "README row: \"";
    for (std::string::size_type at; (at = sources.find(mark)) != std::string::npos;) {
        sources.replace(at, mark.size(), "README row taken out: \"");
    }
    std::size_t conditions = 0;
    for (Line const& row : behaviour_rows()) {
        conditions += inputs_of(cells(row.text).at(0)).empty() ? 1 : 0;
    }
    EXPECT_GE(conditions, 5U) << "README.md's table of behaviour has no rows of conditions";
    EXPECT_EQ(unmarked_conditions(sources).size(), conditions)
        << "the check does not name every condition row once the marks are taken out";
}

// The file at path, opened on descriptor fd of the program.
Redirect open_on_path(int fd, char const* path)
{
    int const flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return [=](posix_spawn_file_actions_t& fa) {
        posix_spawn_file_actions_addopen(&fa, fd, path, flags, 0);
    };
}

// What the program did in a condition of the README's table, made here.
using Making = std::function<Result()>;

// A pipe whose reader has gone, on descriptor fd of the program.
Result with_a_pipe_without_reader(int fd, Options options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    close(fds[0]);
    options.redirect = dup_onto(fds[1], fd);
    Result r = run("5\n", options);
    close(fds[1]);
    return r;
}

// Standard output a regular file at the file-size limit of 0, standard
// error a pipe (every regular file is held to the limit).
Result at_the_size_limit()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    Result r = run("5\n", {.redirect = dup_onto(fds[1], STDERR_FILENO),
                           .prefix = {prlimit_path, "--fsize=0"}});
    close(fds[1]);
    r.err = drain(fds[0]);
    close(fds[0]);
    return r;
}

// "12" typed at a raw terminal, read, and then the terminal hangs up.
Result hung_up_in_a_number()
{
    int const master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return {};
    }
    int const slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    Child child({.redirect = dup_onto(slave, STDIN_FILENO)});
    (void)child.sleeps();
    long const before = child.bytes_read();
    (void)write(master, "12", 2);
    (void)child.has_read(before + 2);
    close(master);
    Result r = child.wait();
    close(slave);
    return r;
}

// How each condition row of the README's table is made, by its words
// before " (", and the number whose report and greeting its cells mean (0
// where the input cannot be read). A row added to the table needs its way
// here.
struct Condition {
    Making make;
    int number = 5;
};

std::map<std::string, Condition> const& makings()
{
    static std::map<std::string, Condition> const made = {
        {"standard output cannot be written",
         {[] { return run("5\n", {.redirect = open_on_path(STDOUT_FILENO, "/dev/full")}); }}},
        {"standard error cannot be written",
         {[] { return run("5\n", {.redirect = open_on_path(STDERR_FILENO, "/dev/full")}); }}},
        {"standard input cannot be read",
         {[] { return run("", {.redirect = open_on_path(STDIN_FILENO, "/")}); }, 0}},
        {"the read fails in the middle of a number", {hung_up_in_a_number, 0}},
        {"standard output is a pipe with no reader",
         {[] { return with_a_pipe_without_reader(STDOUT_FILENO, {}); }}},
        {"standard output is a file at the size limit of `ulimit -f`", {at_the_size_limit}},
        {"either of the last two with the signal ignored by the caller", {[] {
             return with_a_pipe_without_reader(STDOUT_FILENO, {.ignored = {SIGPIPE, SIGXFSZ}});
         }}},
    };
    return made;
}

// A cell of a condition row as a pattern of the bytes of a stream: its
// parts, joined by ", then ", each a line: "the report" (of 5, or of 0
// where the row's input cannot be read), "the greeting", `TEXT` (where
// REASON is any reason), or "what fits" (any start of the greeting, with
// no line end). An empty cell is no bytes. Empty where a part is none of
// these.
std::optional<std::regex> cell_pattern(std::string const& cell, int number)
{
    auto const literal = [](std::string const& bytes) {
        static std::regex const special(R"([\^$.|?*+()\[\]{}\\])");
        return std::regex_replace(bytes, special, "\\$&");
    };
    std::string pattern;
    std::string rest = cell;
    while (!rest.empty()) {
        std::string::size_type const end = rest.find(", then ");
        std::string const part = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 7);
        if (part == "the report") {
            pattern += literal(report(number));
        }
        else if (part == "the greeting") {
            pattern += literal(greeting(number));
        }
        else if (part.rfind("what fits", 0) == 0) {
            std::string starts;
            for (char const c : greeting(number)) {
                std::string next = "(";
                next += literal(std::string(1, c));
                next += starts;
                next += ")?";
                starts = std::move(next);
            }
            pattern += starts;
        }
        else if (part.size() > 2 && part.front() == '`' && part.back() == '`') {
            std::string const line = literal(part.substr(1, part.size() - 2));
            pattern += std::regex_replace(line, std::regex("REASON"), "[^\n]+") + "\n";
        }
        else {
            return std::nullopt;
        }
    }
    return std::regex(pattern);
}

// What is wrong with each cell of each condition row of rows, for the run
// that makes the condition: the two streams as patterns, the Status as a
// number or "killed by SIGNAME", as Linux runs it. A fault a line, each
// naming README.md:LINE.
std::vector<std::string> condition_faults(std::vector<Line> const& rows)
{
    std::vector<std::string> faults;
    for (Line const& row : rows) {
        std::vector<std::string> const c = cells(row.text);
        if (!inputs_of(c.at(0)).empty()) {
            continue;
        }
        std::string const words = c[0].substr(0, c[0].find(" ("));
        auto const making = makings().find(words);
        if (making == makings().end()) {
            faults.push_back(row.where + ": the condition \"" + words +
                             "\" is not made by tests/docs_test.cpp's makings()");
            continue;
        }
        Result const r = making->second.make();
        int const number = making->second.number;
        std::string const streams[2][2] = {{c[1], r.err}, {c[2], r.out}};
        for (auto const& [cell, bytes] : streams) {
            std::optional<std::regex> const pattern = cell_pattern(cell, number);
            if (!pattern) {
                faults.push_back(row.where + ": a cell this test cannot read: " + cell);
            }
            else if (!std::regex_match(bytes, *pattern)) {
                faults.push_back(row.where + ": the cell '" + cell +
                                 "' does not hold: the run wrote " + shown(bytes));
            }
        }
        std::smatch killed;
        std::string const& status = c[3];
        std::string const signal = r.signal > 0 ? std::string("SIG") + sigabbrev_np(r.signal) : "";
        bool const holds = std::regex_search(status, killed, std::regex("^killed by (SIG[A-Z]+)"))
                               ? signal == killed[1].str()
                               : signal.empty() && std::to_string(r.status) == status;
        if (!holds) {
            faults.push_back(row.where + ": the Status cell '" + status +
                             "' does not hold: the run " +
                             (signal.empty() ? "exited " + std::to_string(r.status)
                                             : "was killed by " + signal));
        }
    }
    return faults;
}

bool condition_rows_here() { return tree_checks_here() && !emulated() && prlimit_path[0] != '\0'; }

TEST(Docs, ReadmeConditionRowsHold)
{
    if (!condition_rows_here()) {
        GTEST_SKIP()
            << "the table's cells are Linux's, held once, by this machine's build with prlimit";
    }
    std::size_t conditions = 0;
    for (Line const& row : behaviour_rows()) {
        conditions += inputs_of(cells(row.text).at(0)).empty() ? 1 : 0;
    }
    EXPECT_GE(conditions, 5U) << "README.md's table of behaviour has no rows of conditions";
    for (std::string const& fault : condition_faults(behaviour_rows())) {
        ADD_FAILURE() << fault;
    }
}

// The check above, on the table with one Status cell changed (SIGXFSZ made
// SIGPIPE): it must find one fault more, on that row's line.
TEST(DocsControl, ReadmeConditionRowsHold)
{
    if (!condition_rows_here()) {
        GTEST_SKIP()
            << "the table's cells are Linux's, held once, by this machine's build with prlimit";
    }
    std::vector<Line> rows = behaviour_rows();
    std::vector<std::string> const already = condition_faults(rows);
    std::string where;
    for (Line& row : rows) {
        std::string::size_type const at = row.text.find("| killed by SIGXFSZ |");
        if (at != std::string::npos && where.empty()) {
            row.text.replace(at, std::strlen("| killed by SIGXFSZ |"), "| killed by SIGPIPE |");
            where = row.where;
        }
    }
    std::vector<std::string> added;
    if (!where.empty()) {
        for (std::string const& fault : condition_faults(rows)) {
            if (std::find(already.begin(), already.end(), fault) == already.end()) {
                added.push_back(fault);
            }
        }
    }
    // Where the tree fails the check already, the check names the fault:
    // one edit gives one failure.
    if (!already.empty() && added.size() != 1) {
        GTEST_SKIP() << "the tree fails the check already: " << already.front();
    }
    ASSERT_FALSE(where.empty()) << "README.md has no row killed by SIGXFSZ to change";
    ASSERT_EQ(added.size(), 1U) << "not one new fault for one changed cell";
    EXPECT_EQ(added[0].rfind(where + ": the Status cell", 0), 0U) << added[0];
}

// What is wrong with the manual page's EXIT STATUS (its lines, as given)
// against the README's table, whose statuses and signals the runs above
// hold: each status it lists (.B N after .TP) is one a row gives, and each
// a row gives is listed; each signal it names ends a row's run.
// The signals a text names.
std::vector<std::string> signals_in(std::string const& text)
{
    static std::regex const signal_name("SIG[A-Z]+");
    std::vector<std::string> found;
    for (std::sregex_iterator at(text.begin(), text.end(), signal_name), end; at != end; ++at) {
        found.push_back(at->str());
    }
    return found;
}

// The statuses and the signals of the Status cells of the README's table.
void table_statuses(std::set<std::string>& statuses, std::set<std::string>& signals)
{
    for (Line const& row : behaviour_rows()) {
        std::string const status = cells(row.text).at(3);
        if (std::regex_match(status, std::regex("[0-9]+"))) {
            statuses.insert(status);
        }
        for (std::string const& signal : signals_in(status)) {
            signals.insert(signal);
        }
    }
}

// Those of wanted that listed lacks, with commas.
std::string lacking(std::set<std::string> const& wanted, std::set<std::string> const& listed)
{
    std::string lacks;
    for (std::string const& status : wanted) {
        if (!listed.contains(status)) {
            if (!lacks.empty()) {
                lacks += ", ";
            }
            lacks += status;
        }
    }
    return lacks;
}

std::vector<std::string> exit_status_faults(std::vector<Line> const& page)
{
    std::set<std::string> statuses;
    std::set<std::string> signals;
    table_statuses(statuses, signals);
    std::vector<std::string> faults;
    std::vector<std::string> wrong;
    std::set<std::string> listed;
    bool in = false;
    std::string before;
    for (Line const& line : page) {
        if (line.text.rfind(".SH", 0) == 0) {
            in = line.text == ".SH \"EXIT STATUS\"";
        }
        else if (in && before == ".TP" && line.text.rfind(".B ", 0) == 0) {
            std::string const status = line.text.substr(3);
            listed.insert(status);
            if (!statuses.contains(status)) {
                wrong.push_back(line.where + ": the status " + status +
                                " is not one a row of README.md's table of behaviour gives");
            }
        }
        else if (in) {
            for (std::string const& signal : signals_in(line.text)) {
                if (!signals.contains(signal)) {
                    faults.push_back(line.where + ": " + signal +
                                     " ends no run of README.md's table of behaviour");
                }
            }
        }
        before = line.text;
    }
    // A status written wrong is one fault, which names what the list lacks.
    std::string const lacks = lacking(statuses, listed);
    for (std::string fault : wrong) {
        if (!lacks.empty()) {
            fault.append(" (the list lacks ").append(lacks).append(")");
        }
        faults.push_back(fault);
    }
    if (wrong.empty() && !lacks.empty()) {
        faults.push_back("hello.1.in:1: EXIT STATUS does not list " + lacks +
                         ", which a row of README.md's table gives");
    }
    return faults;
}

TEST(Docs, ManualExitStatusIsTheTables)
{
    // The page is checked against README.md's table; where that table fails
    // its own check, Docs.ReadmeConditionRowsHold names the fault, once.
    if (condition_rows_here() && !condition_faults(behaviour_rows()).empty()) {
        GTEST_SKIP() << "README.md's table fails its own check (Docs.ReadmeConditionRowsHold)";
    }
    for (std::string const& fault : exit_status_faults(lines_of("hello.1.in"))) {
        ADD_FAILURE() << fault;
    }
}

// The check above on the page with its status 1 made 2: one fault more,
// on that line.
TEST(DocsControl, ManualExitStatusIsTheTables)
{
    std::vector<Line> page = lines_of("hello.1.in");
    std::vector<std::string> const already = exit_status_faults(page);
    std::string where;
    for (std::size_t i = 1; i < page.size(); ++i) {
        if (page[i - 1].text == ".TP" && page[i].text == ".B 1" && where.empty()) {
            page[i].text = ".B 2";
            where = page[i].where;
        }
    }
    std::vector<std::string> added;
    if (!where.empty()) {
        for (std::string const& fault : exit_status_faults(page)) {
            if (std::find(already.begin(), already.end(), fault) == already.end()) {
                added.push_back(fault);
            }
        }
    }
    // Where the tree fails the check already, the check names the fault:
    // one edit gives one failure.
    if (!already.empty() && added.size() != 1) {
        GTEST_SKIP() << "the tree fails the check already: " << already.front();
    }
    ASSERT_FALSE(where.empty()) << "hello.1.in lists no status 1 to change";
    ASSERT_EQ(added.size(), 1U) << "not one new fault for one changed status";
    EXPECT_EQ(added[0].rfind(where + ": the status 2", 0), 0U) << added[0];
}

// The text of a line of the manual page as man shows it.
std::string unescaped(std::string roff)
{
    static std::vector<std::pair<std::string, std::string>> const escapes = {
        {"\\(aq", "'"}, {"\\-", "-"}, {"\\e", "\\"}, {"\\~", " "}};
    for (auto const& [from, to] : escapes) {
        for (std::string::size_type at; (at = roff.find(from)) != std::string::npos;) {
            roff.replace(at, from.size(), to);
        }
    }
    return roff;
}

struct Example {
    std::vector<Line> lines;  // "$ COMMAND" lines, each followed by its output
};

// The console examples of a doc: the README's ```console blocks, the
// manual page's .EX blocks.
std::vector<Example> examples_of(std::string const& file, std::string const& begin,
                                 std::string const& end, bool roff)
{
    std::vector<Example> examples;
    bool in = false;
    for (Line line : lines_of(file)) {
        if (line.text == begin) {
            in = true;
            examples.emplace_back();
        }
        else if (in && line.text == end) {
            in = false;
        }
        else if (in) {
            if (roff) {
                line.text = unescaped(line.text);
            }
            examples.back().lines.push_back(line);
        }
    }
    return examples;
}

// What a shell prints for command, both streams, run in folder with hello
// on its PATH.
std::string shell_output(std::string const& folder, std::string const& command)
{
    std::string const script =
        "cd '" + folder + "' && PATH='" + folder + "':\"$PATH\" && { " + command + "\n} 2>&1";
    // The docs' examples are lines typed at a shell: a shell runs them.
    FILE* const shell = popen(script.c_str(), "r");  // NOLINT(cert-env33-c)
    if (shell == nullptr) {
        return "(no shell)";
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) {
        out.append(buffer, n);
    }
    pclose(shell);
    return out;
}

// A folder whose hello runs the build under test, emulator and all.
std::string folder_with_hello()
{
    std::string folder = (std::filesystem::temp_directory_path() / "hello-docs-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        return "";
    }
    std::ofstream script(folder + "/hello");
    script << "#!/bin/sh\nexec";
    for (std::string const& word : target().command) {
        script << " '" << word << "'";
    }
    script << " \"$@\"\n";
    script.close();
    std::filesystem::permissions(folder + "/hello", std::filesystem::perms::owner_all);
    return folder;
}

void run_examples(std::vector<Example> const& examples, std::string const& file)
{
    if (on_windows()) {
        GTEST_SKIP() << "the console examples show Linux's line ends, and a Unix shell";
    }
    ASSERT_FALSE(examples.empty()) << file << " has no console example";
    for (Example const& example : examples) {
        std::string const folder = folder_with_hello();
        ASSERT_FALSE(folder.empty());
        for (std::size_t i = 0; i < example.lines.size(); ++i) {
            Line const& line = example.lines[i];
            if (line.text.rfind("$ ", 0) != 0) {
                continue;
            }
            std::string wanted;
            for (std::size_t j = i + 1;
                 j < example.lines.size() && example.lines[j].text.rfind("$ ", 0) != 0; ++j) {
                wanted += example.lines[j].text + "\n";
            }
            EXPECT_EQ(shell_output(folder, line.text.substr(2)), wanted)
                << line.where << ": " << line.text;
        }
        std::filesystem::remove_all(folder);
    }
}

TEST(Docs, ReadmeConsoleExamplesHold)
{
    run_examples(examples_of("README.md", "```console", "```", false), "README.md");
}

int number_of(Line const& line) { return std::stoi(line.where.substr(line.where.rfind(':') + 1)); }

// The manual page's examples: its .EX blocks after the EXAMPLES heading.
TEST(Docs, ManualExamplesHold)
{
    int heading = 0;
    for (Line const& line : lines_of("hello.1.in")) {
        if (line.text == ".SH EXAMPLES") {
            heading = number_of(line);
        }
    }
    ASSERT_GT(heading, 0) << "hello.1.in has no EXAMPLES";
    std::vector<Example> examples;
    for (Example const& example : examples_of("hello.1.in", ".EX", ".EE", true)) {
        if (!example.lines.empty() && number_of(example.lines.front()) > heading) {
            examples.push_back(example);
        }
    }
    run_examples(examples, "hello.1.in");
}

}  // namespace
