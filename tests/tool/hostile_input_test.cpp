#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <ostream>

namespace fs = std::filesystem;

namespace {

// Where a name goes.
enum class place {
    tmpdir_variable,
    tmpdir_option,
    name_option,
    index_option,
    install_to,
    log,
    current_directory
};

// A place as the names of the cases show it: TMPDIR is the variable, tmpdir
// the option.
const struct {
    place where;
    const char* label;
} PLACE_LABELS[] = {
    {place::tmpdir_variable, "TMPDIR"}, {place::tmpdir_option, "tmpdir"},
    {place::name_option, "name"},       {place::index_option, "index"},
    {place::install_to, "install_to"},  {place::log, "log"},
    {place::current_directory, "cwd"},
};

const char* place_label(place where) {
    for (const auto& row : PLACE_LABELS) {
        if (row.where == where) {
            return row.label;
        }
    }
    return "unknown";
}

// Names that a shell, make or a careless quoting would take apart. The
// command substitutions would create "canary" if anything ever ran them.
const std::map<std::string, std::string> HOSTILE_NAMES = {
    {"space", "sp ace"},
    {"double_quote", "dq\"uote"},
    {"single_quote", "sq'uote"},
    {"dollar", "dol$ar"},
    {"dollar_paren", "$(touch${IFS}canary)"},
    {"backtick", "`touch${IFS}canary`"},
    {"semicolon", "semi;colon"},
    {"star", "st*r"},
    {"high_bytes", "\xff\xfe-bytes"},
    {"leading_dash", "-lead"},
};

const char* const BUILDS = nullptr;
const char MAKE_FAILED[] = ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n";

// Why make fails, in its own words (or its shell's). rtsmith hands every
// name to make intact; the fixture makefile is what cannot take these:
// - it refuses blanks outright, since make cannot name such files in rules;
const char BLANKS[] = "the source, object and library paths must not contain blanks";
// - its recipes single-quote paths, so a quote in one leaves the shell with
//   an unterminated string, a syntax error of exit status 2;
const char SINGLE_QUOTE[] = "Error 2";
// - in a rule line make takes ";" for the start of a recipe: in a target it
//   then misses the ":", in a prerequisite it finds no rule for the objects.
const char SEMICOLON_IN_TARGET[] = "missing separator";
const char SEMICOLON_IN_PREREQUISITE[] = "No rule to make target";

struct hostile_case {
    place where;
    std::string name; // a key of HOSTILE_NAMES
    // rtsmith's report, the last line on standard error; empty when the
    // library is built and installed.
    std::string report;
    // Part of what make, or the shell of its recipe, said before that report.
    std::string make_says;
};

void PrintTo(const hostile_case& c, std::ostream* os) {
    *os << place_label(c.where) << " " << c.name;
}

// How make meets a name: never, or in a rule's target or in its
// prerequisites.
enum class reach { never, target, prerequisite };

// TMPDIR and --tmpdir reach make in the object and library paths, --name in
// the library path and --index in the source path; the install directory and
// the log never reach make.
const struct {
    place where;
    reach reaches;
} HOSTILE_PLACES[] = {
    {place::tmpdir_variable, reach::target}, {place::tmpdir_option, reach::target},
    {place::name_option, reach::target},     {place::index_option, reach::prerequisite},
    {place::install_to, reach::never},       {place::log, reach::never},
};

// What make says of the name `name` that it meets as `reaches` tells, or ""
// when it takes the name.
std::string make_says(reach reaches, const std::string& name) {
    if (reaches == reach::never) {
        return "";
    }
    if (name == "space") {
        return BLANKS;
    }
    if (name == "single_quote") {
        return SINGLE_QUOTE;
    }
    if (name == "semicolon") {
        return reaches == reach::target ? SEMICOLON_IN_TARGET : SEMICOLON_IN_PREREQUISITE;
    }
    return "";
}

// Every hostile name in every place. Where make fails, the report names the
// library, which only --name gives the hostile name.
std::vector<hostile_case> hostile_cases() {
    std::vector<hostile_case> cases;
    for (const auto& [where, reaches] : HOSTILE_PLACES) {
        for (const auto& [name, hostile] : HOSTILE_NAMES) {
            hostile_case c{where, name, "", make_says(reaches, name)};
            if (!c.make_says.empty()) {
                c.report = where == place::name_option
                               ? ">> ERROR: rtsmith: gmake error during " + hostile + ".lib build\n"
                               : MAKE_FAILED;
            }
            cases.push_back(c);
        }
    }
    return cases;
}

std::string hostile_case_name(const testing::TestParamInfo<hostile_case>& info) {
    return std::string(place_label(info.param.where)) + "_" + info.param.name;
}

class HostileNameTest : public ToolTest, public testing::WithParamInterface<hostile_case> {
  protected:
    // Every path below the scratch directory with its size (files) or -1.
    std::map<std::string, long> snapshot() const {
        std::map<std::string, long> paths;
        for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
            paths[entry.path().string()] = entry.is_regular_file() && !entry.is_symlink()
                                               ? static_cast<long>(entry.file_size())
                                               : -1;
        }
        return paths;
    }
};

TEST_P(HostileNameTest, BuildsOrReportsExactly) {
    const hostile_case& c = GetParam();
    const std::string& hostile = HOSTILE_NAMES.at(c.name);
    std::string root = scratch + "/" + hostile;
    fs::create_directories(root);
    std::vector<std::string> arguments = {"--pattern=rts4761_ml.lib"};
    std::vector<std::string> variables = environment();
    std::string work_root = tmp;
    std::string destination = lib + "/rts4761_ml.lib";
    std::string log;
    std::string index_library = index;
    switch (c.where) {
    case place::tmpdir_variable:
        variables = environment_with_tmpdir(root);
        work_root = root;
        break;
    case place::tmpdir_option:
        arguments.push_back("--tmpdir=" + hostile + "/scratch");
        work_root = root + "/scratch";
        break;
    case place::name_option:
        arguments.push_back("--name=" + hostile + ".lib");
        destination = lib + "/" + hostile + ".lib";
        break;
    case place::index_option:
        fs::copy(lib, root + "/lib", fs::copy_options::recursive);
        index_library = root + "/lib/libc.a";
        destination = root + "/lib/rts4761_ml.lib";
        break;
    case place::install_to:
        arguments.push_back("--install_to=" + hostile);
        destination = root + "/rts4761_ml.lib";
        break;
    case place::log:
        log = scratch + "/" + hostile + ".log";
        arguments.push_back("--log=" + hostile + ".log");
        break;
    default:
        FAIL() << "no hostile case for " << place_label(c.where);
    }
    arguments.push_back("--index=" + index_library);

    // The compiler records its sources: a path that make took apart could
    // still name the fixture tree, and build the same library from it.
    std::string compiled = scratch + "/compiled";
    use_cc_script("for a in \"$@\"; do case $a in *.c) printf '%s\\n' \"$a\" >> '" + compiled +
                  "';; esac; done");

    std::map<std::string, long> before = snapshot();
    run_result result = run_tool(arguments, variables);
    std::map<std::string, long> after = snapshot();

    if (c.report.empty()) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(archive_members(destination), ML_MEMBERS);
        std::string sources = index_library.substr(0, index_library.rfind('/')) + "/src/";
        EXPECT_EQ(read_file(compiled),
                  sources + "common.c\n" + sources + "divide.c\n" + sources + "large.c\n");
    } else {
        EXPECT_EQ(result.status, 1);
        std::string::size_type report = result.err.find(">> ERROR: rtsmith: ");
        ASSERT_NE(report, std::string::npos) << result.err;
        EXPECT_EQ(result.err.substr(report), c.report);
        EXPECT_NE(result.err.substr(0, report).find(c.make_says), std::string::npos) << result.err;
        EXPECT_FALSE(path_exists(destination));
    }
    if (!log.empty()) {
        EXPECT_EQ(read_file(log).rfind(building_line(destination, "rts4761_ml.lib"), 0), 0u);
    }
    auto may_change = [&](const std::string& path) {
        return path == work_root || path.rfind(work_root + "/", 0) == 0 || path == destination ||
               path == log || path == compiled;
    };
    for (const auto& [path, size] : after) {
        EXPECT_NE(fs::path(path).filename(), "canary") << "injected command ran: " << path;
        auto old = before.find(path);
        if (!may_change(path) && (old == before.end() || old->second != size)) {
            ADD_FAILURE() << "touched: " << path;
        }
    }
    for (const auto& [path, size] : before) {
        EXPECT_TRUE(after.count(path) || may_change(path)) << "removed: " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(HostileName, HostileNameTest, testing::ValuesIn(hostile_cases()),
                         hostile_case_name);

// A path is at most 4095 bytes long. Every path a build makes lies at a fixed
// distance below the directory a user names, so each place has a longest
// directory that still builds.
struct length_case {
    place where;
    size_t length;
    // rtsmith's report, with {root} for the directory named and {work} for
    // the work directory; BUILDS when the library is built and installed.
    const char* report;
};

void PrintTo(const length_case& c, std::ostream* os) {
    *os << place_label(c.where) << " " << c.length;
}

// The deepest directory of the object tree lies 27 bytes below the work
// directory ("/OBJ/libcxx/support/runtime"). Beside the installed library a
// hidden temporary of 16 bytes is made, one more than the library's name.
const length_case LENGTH_CASES[] = {
    // The work directory: "/QX_RTSMITH" and six characters, 17 bytes.
    {place::tmpdir_variable, 4051, BUILDS},
    {place::tmpdir_variable, 4052,
     "Could not create directory {work}/OBJ/libcxx/support/runtime: File name too long"},
    {place::tmpdir_variable, 4090, "Could not create temp directory in {root}: File name too long"},
    // The work directory: "/rts4761_ml.lib", 15 bytes.
    {place::tmpdir_option, 4053, BUILDS},
    {place::tmpdir_option, 4054,
     "Could not create directory {root}/rts4761_ml.lib/OBJ/libcxx/support/runtime: File name too "
     "long"},
    {place::tmpdir_option, 4090,
     "Could not create directory {root}/rts4761_ml.lib: File name too long"},
    {place::install_to, 4079, BUILDS},
    {place::install_to, 4080,
     "could not open {root}/rts4761_ml.lib with mode w: File name too long"},
    // The log: "/build.log", 10 bytes.
    {place::log, 4085, BUILDS},
    {place::log, 4086, "could not open {root}/build.log with mode w: File name too long"},
    // The longest current directory that fits the buffer the path is read
    // into, with its terminating zero.
    {place::current_directory, 4095, BUILDS},
};

std::string length_case_name(const testing::TestParamInfo<length_case>& info) {
    return std::string(place_label(info.param.where)) + "_" + std::to_string(info.param.length);
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (std::string::size_type at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

class PathLengthTest : public ToolTest, public testing::WithParamInterface<length_case> {};

TEST_P(PathLengthTest, BuildsOrReportsExactly) {
    const length_case& c = GetParam();
    std::string root = scratch;
    while (root.size() + 101 < c.length) {
        root += '/';
        root.append(100, 'd');
    }
    root += '/';
    root.append(c.length - root.size(), 'e');
    ASSERT_EQ(root.size(), c.length);
    fs::create_directories(root);

    std::vector<std::string> arguments = standard_build({"-v"});
    std::vector<std::string> variables = environment();
    std::string destination = lib + "/rts4761_ml.lib";
    std::string current_directory = scratch;
    switch (c.where) {
    case place::tmpdir_variable:
        variables = environment_with_tmpdir(root);
        break;
    case place::current_directory:
        current_directory = root;
        break;
    case place::tmpdir_option:
        arguments.push_back("--tmpdir=" + root);
        break;
    case place::install_to:
        arguments.push_back("--install_to=" + root);
        destination = root + "/rts4761_ml.lib";
        break;
    case place::log:
        arguments.push_back("--log=" + root + "/build.log");
        break;
    default:
        FAIL() << "no length case for " << place_label(c.where);
    }
    std::vector<std::string> argv = {RTSMITH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run_result result = run_command(argv, variables, current_directory);

    if (c.report == BUILDS) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(archive_members(destination), ML_MEMBERS);
    } else {
        std::string report = replaced(c.report, "{root}", root);
        if (report.find("{work}") != std::string::npos) {
            report = replaced(report, "{work}", printed_work_directory(result));
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + report + "\n");
        EXPECT_FALSE(path_exists(destination));
    }
}

INSTANTIATE_TEST_SUITE_P(NearTheLimit, PathLengthTest, testing::ValuesIn(LENGTH_CASES),
                         length_case_name);

} // namespace
