// The docs' examples, run as tests: each row of the README's table of
// behaviour and each console example of the README and of the manual page,
// read from the docs themselves, so that a doc that drifts from the
// program fails, naming its file and line.

#include "run.hpp"

#include "program.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>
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
