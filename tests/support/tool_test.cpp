/*
 * Stages runs of the real binary and gathers what they leave behind. ToolTest lays out a library
 * directory and a `bin` of links that serves as the whole PATH, so that a test can swap make or cc
 * for a script before run_tool starts the binary. GatedMakeTest has such a make log its start and
 * wait for a gate file, while Crowd keeps several runs going in threads; together they let a test
 * hold concurrent runs at a known point. The rest spells out expected messages and inspects lock
 * files, temporary files and /proc.
 */
#include "support/tool_test.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The two literals are joined into one; the space that ends the first keeps
// `libcxx/support/runtime` and `libcxx/support/qx` two words.
std::vector<std::string> object_tree() {
    // As a user reads it in a verbose run's "mkdir" lines, in their order.
    std::istringstream words("libcxx libcxx/ext libcxx/include libcxx/support/runtime "
                             "libcxx/support/qx machine stlport sys xlocale");
    std::vector<std::string> tree;
    for (std::string word; words >> word;) {
        tree.push_back(word);
    }
    return tree;
}

// The base class goes first, because the paths here are built from `scratch`. The links are made
// by name one at a time, so a program not listed here cannot be found through the PATH of a run.
void ToolTest::SetUp() {
    ScratchTest::SetUp();
    bin = scratch + "/bin";
    lib = scratch + "/lib";
    index = lib + "/libc.a";
    tmp = scratch + "/tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    lay_out_library_directory();
    for (const char* program : {"sh", "sed", "cp", "rm", "mv", "make", "cc", "ar", "as", "ld"}) {
        fs::create_symlink(host_program(program), bin + "/" + program);
    }
}

// Removing the old tree first lets a test call this again to get back to an untouched library
// directory. The index is just the eight bytes that open an `ar` archive, hence an archive without
// members.
void ToolTest::lay_out_library_directory() const {
    fs::remove_all(lib);
    fs::create_directories(lib);
    fs::copy(FIXTURE_DIR "/libsrc", lib + "/src", fs::copy_options::recursive);
    write_file(index, "!<arch>\n");
}

std::vector<std::string> ToolTest::environment(const std::vector<std::string>& extra) const {
    return environment_with_tmpdir(tmp, extra);
}

// Without a `root`, TMPDIR is left out of the list altogether, which is not the same as setting it
// to an empty text. `extra` comes last, after the variables set here.
std::vector<std::string>
ToolTest::environment_with_tmpdir(const std::optional<std::string>& root,
                                  const std::vector<std::string>& extra) const {
    std::vector<std::string> variables = {"PATH=" + bin, "HOME=" + scratch};
    if (root) {
        variables.push_back("TMPDIR=" + *root);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return command_environment(variables);
}

// The entry in `bin` is normally a link to the host's program. It must be removed before writing,
// since opening it for writing would follow the link and truncate the host's own file. The new
// file is created without execute permission, so that is added last.
void ToolTest::replace_program(const std::string& program, const std::string& script) const {
    std::string path = bin + "/" + program;
    fs::remove(path);
    write_file(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

void ToolTest::use_make_script(const std::string& script) const {
    replace_program("make", script);
}

// Needs `shm` to be set, so use_shm must have succeeded before; with an empty `shm` the path would
// be /new.lib. As the source lies on another file system, the script's cp has to transfer the
// bytes. READ_LIB goes in front because the command uses `$lib`.
void ToolTest::use_make_copying(const std::string& content) const {
    std::string new_library = shm + "/new.lib";
    write_file(new_library, content);
    use_make_script(READ_LIB + std::string("exec ") + host_program("cp") + " '" + new_library +
                    "' \"$lib\"");
}

// Gets a lock file that no process holds by letting make kill the very run that started it, which
// then has no chance to clean up. The host's make is put back before returning, so the next run
// builds normally. Returns the file's path, or the empty text, with a failure recorded, when none
// was left.
std::string ToolTest::leave_stale_lock_file() const {
    use_make_script(READ_RUN + std::string("kill -KILL $run; exit 1"));
    run_result killed = run_tool(standard_build());
    EXPECT_EQ(ending_of(killed), "signal " + std::to_string(SIGKILL));
    use_host_make();
    std::vector<std::string> left = files_beside(lib, beside::lock_file);
    EXPECT_EQ(left.size(), 1u);
    if (left.empty()) {
        return "";
    }
    // The killed run's build holds the lock a moment longer, until it has
    // ended too; only then is the file left to the next run alone.
    std::string path = lib + "/" + left[0];
    // Taking the lock without blocking is the test for its being free, and closing the descriptor
    // gives it up again at once. The file is opened without creating it, so one that has vanished
    // counts as not free instead of being made anew.
    EXPECT_TRUE(eventually([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return free;
    })) << "the killed run's build still holds "
        << path;
    return path;
}

// A link cannot be created over an existing name, so whatever stands for make goes first.
void ToolTest::use_host_make() const {
    std::filesystem::remove(bin + "/make");
    std::filesystem::create_symlink(host_program("make"), bin + "/make");
}

// The script runs ahead of the real compiler, which then takes over the shell's process with the
// same arguments. A script that exits by itself keeps the compiler from running.
void ToolTest::use_cc_script(const std::string& script) const {
    replace_program("cc", script + "\nexec " + host_program("cc") + " \"$@\"");
}

void GatedMakeTest::SetUp() {
    ToolTest::SetUp();
    record = scratch + "/make_runs";
    go = scratch + "/go";
}

// `$$` is the script's own pid, the same one that use_gated_make logs, so the content of a library
// tells which make run wrote it.
const char GatedMakeTest::MAKES_THE_LIBRARY[] = "echo \"made by $$\" > \"$lib\"";

void GatedMakeTest::use_gated_make(const std::string& ending, const std::string& first_run) const {
    use_make_script(std::string(READ_LIB) + "name=${lib##*/}\n" + "if /bin/mkdir '" + scratch +
                    "/first' 2>/dev/null; then :; " + first_run + "\nfi\n" +
                    "echo \"start $name $$\" >> '" + record + "'\n" +
                    bounded_loop("[ ! -e '" + go + "' ]") + "\n" + ending + "\n" +
                    "echo \"end $name $$\" >> '" + record + "'");
}

// Before the first make has started there is no record yet; read_file then gives the empty text
// and the result is empty, so this can be polled from the beginning.
std::vector<std::string> GatedMakeTest::recorded() const {
    std::vector<std::string> lines;
    std::istringstream stream(read_file(record));
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> GatedMakeTest::recorded_starting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : recorded()) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Counts makes that have started, those still waiting at the gate included.
int GatedMakeTest::make_runs() const {
    return static_cast<int>(recorded_starting("start ").size());
}

// The gate is opened even when the condition was never met: the expectation does not return, so
// makes held there are let go and the test can finish with its failure. Only the existence of the
// file `go` matters to the script, hence the empty content.
void GatedMakeTest::release_when(const std::function<bool()>& condition,
                                 const std::string& gate) const {
    EXPECT_TRUE(eventually(condition)) << "the runs never reached the expected state";
    write_file(gate.empty() ? go : gate, "");
}

std::string GatedMakeTest::waiting(const std::string& library) const {
    return waiting_notice(lib + "/" + library);
}

std::string GatedMakeTest::installed_by_another(const std::string& library) const {
    return installed_notice(lib + "/" + library);
}

// Takes the last word: "start x.lib 812" gives "812". A line without a space is returned whole,
// since npos + 1 wraps to 0.
std::string pid_of(const std::string& line) {
    return line.substr(line.rfind(' ') + 1);
}

// The thread writes through a pointer to its own slot, so no lock is needed, but `results` must be
// a container whose elements stay in place as it grows. `run` is captured by value because the
// thread may outlive the caller's argument.
void Crowd::start(const std::function<run_result()>& run) {
    run_result* slot = &results.emplace_back();
    threads.emplace_back([run, slot] { *slot = run(); });
}

// The results may be read only after the joins, as the threads write them until then. They come in
// the order of the starts, not of the endings. Clearing `threads` makes a second call join nothing
// and return the same results.
std::vector<run_result> Crowd::ended() {
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
    return std::vector<run_result>(results.begin(), results.end());
}

// Destroying a thread that has not been joined would terminate the whole test program, so a test
// that leaves early still waits here.
Crowd::~Crowd() {
    ended();
}

// `meanwhile` is called on the calling thread after the runs have been started. When the runs wait
// at a gate, it has to open it, or ended() waits for them.
std::vector<run_result> at_once(const std::vector<std::function<run_result()>>& runs,
                                const std::function<void()>& meanwhile) {
    Crowd crowd;
    for (const auto& run : runs) {
        crowd.start(run);
    }
    meanwhile();
    return crowd.ended();
}

namespace {

// The character functions are undefined for negative values, which a plain char may have, hence
// the cast. An empty text passes, so callers check the length themselves.
bool all_of_class(const std::string& text, int (*in_class)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return in_class(static_cast<unsigned char>(c)) != 0; });
}

// Tells the two kinds apart by what follows the prefix: ".rtsmith-a1B2c3" is a temporary, with six
// letters or digits, and ".rtsmith-0123456789abcdef.lock" a lock file.
bool named_as(const std::string& name, beside kind) {
    const std::string prefix = ".rtsmith-";
    if (name.rfind(prefix, 0) != 0) {
        return false;
    }
    std::string rest = name.substr(prefix.size());
    if (kind == beside::temporary) {
        return rest.size() == 6 && all_of_class(rest, isalnum);
    }
    // 16 hexadecimal digits and the 5 characters of ".lock" make 21. The length is checked first
    // because substr(16) throws on a shorter text.
    return rest.size() == 16 + 5 && rest.substr(16) == ".lock" &&
           all_of_class(rest.substr(0, 16), isxdigit);
}

} // namespace

// Gives bare names without the directory, sorted because entries() sorts them.
std::vector<std::string> files_beside(const std::string& directory, beside kind) {
    std::vector<std::string> found;
    for (const std::string& name : entries(directory)) {
        if (named_as(name, kind)) {
            found.push_back(name);
        }
    }
    return found;
}

// No name is listed twice: a temporary has 6 characters after the prefix and a lock file 21.
std::vector<std::string> files_beside(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : entries(directory)) {
        if (named_as(name, beside::lock_file) || named_as(name, beside::temporary)) {
            found.push_back(name);
        }
    }
    return found;
}

// With several lock files, this is the first by name.
std::string lock_file_in(const std::string& directory) {
    std::vector<std::string> found = files_beside(directory, beside::lock_file);
    return found.empty() ? "" : directory + "/" + found[0];
}

// A temporary that is still empty does not count, so true means that some bytes have arrived. One
// that disappears between the listing and the stat is passed over.
bool copy_under_way(const std::string& directory) {
    for (const std::string& name : files_beside(directory, beside::temporary)) {
        struct stat status;
        if (stat(std::string(directory).append("/").append(name).c_str(), &status) == 0 &&
            status.st_size > 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ToolTest::standard_build(const std::vector<std::string>& more) const {
    return build_of("rts4761_ml.lib", more);
}

// `more` follows the pattern and the index on the command line.
std::vector<std::string> ToolTest::build_of(const std::string& library,
                                            const std::vector<std::string>& more) const {
    std::vector<std::string> arguments = {"--pattern=" + library, "--index=" + index};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

std::string ToolTest::standard_building_line() const {
    return building_line(lib + "/rts4761_ml.lib", "rts4761_ml.lib");
}

run_result ToolTest::run_tool(const std::vector<std::string>& arguments) const {
    return run_tool(arguments, environment());
}

run_result ToolTest::run_tool(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment_variables,
                              const launch& how) const {
    // The binary runs with `scratch` as its working directory, so relative paths among the
    // arguments are resolved there.
    std::vector<std::string> argv = {RTSMITH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv, environment_variables, scratch, how);
}

// With work "/w", jobs "4" and the quiet flag, this gives the path of make in `bin` followed by:
// -r -j 4 library --quiet CMD_FILE="/w/_Makefile.cmd".
std::string ToolTest::make_line(const std::string& work, const std::string& jobs,
                                bool quiet_flag) const {
    return bin + "/make -r -j " + jobs + " library" + (quiet_flag ? " --quiet" : "") +
           " CMD_FILE=\"" + work + "/_Makefile.cmd\"";
}

// The lines stand in the order of the steps: the work directory and its OBJ tree, the change to
// the sources, make, then the copy. An empty `destination` means the library's own name in `lib`.
std::string ToolTest::echoed_steps(const std::string& work, const std::string& library,
                                   const std::string& make_command,
                                   const std::string& destination) const {
    std::string lines = "mkdir " + work + "\nmkdir " + work + "/OBJ\n";
    for (const std::string& subdirectory : object_tree()) {
        lines.append("mkdir ").append(work).append("/OBJ/").append(subdirectory).append("\n");
    }
    lines += "cd " + lib + "/src\n" + make_command + "\n";
    return lines + "cp " + work + "/" + library + " " +
           (destination.empty() ? lib + "/" + library : destination) + "\n";
}

std::string building_line(const std::string& destination, const std::string& pattern) {
    return "Building " + destination + " from pattern " + pattern + "\n";
}

// The second case pairs a make that reports success with a message that the library in the work
// directory failed, so an exit status of 0 alone does not count as a build.
std::vector<failed_make> failed_makes(const std::string& work) {
    return {{"exit 2", "gmake error during rts4761_ml.lib build\n"},
            {"exit 0", "failed to build " + work + "/rts4761_ml.lib\n"}};
}

std::string waiting_notice(const std::string& library) {
    return "rtsmith: waiting for " + library + ", being built by another run\n";
}

std::string installed_notice(const std::string& library) {
    return "rtsmith: " + library + " was installed by another run\n";
}

// Takes the rest of the line after the label: "Work directory : /tmp/x" gives "/tmp/x". If no
// newline follows, the text up to the end of the output is taken. A missing label is recorded as a
// failure, but the caller goes on with an empty path.
std::string printed_work_directory(const run_result& verbose_run) {
    const std::string label = "Work directory : ";
    std::string::size_type start = verbose_run.out.find(label);
    if (start == std::string::npos) {
        ADD_FAILURE() << "no work directory in: " << verbose_run.out;
        return "";
    }
    start += label.size();
    return verbose_run.out.substr(start, verbose_run.out.find('\n', start) - start);
}

// Filled once at program start, in the row order of LIBRARIES. The pointers are kept as
// library_file_name returns them, so the names they point to must last as long as the array.
const std::array<const char*, LIBRARY_COUNT> STANDARD_LIBRARIES = [] {
    std::array<const char*, LIBRARY_COUNT> names{};
    for (size_t row = 0; row < names.size(); ++row) {
        names[row] = library_file_name(LIBRARIES[row]);
    }
    return names;
}();

// A space follows the last name too, so the line ends with a space and a newline.
std::string library_listing() {
    std::string listing;
    for (const char* library : STANDARD_LIBRARIES) {
        listing += std::string(library) + " ";
    }
    return listing + "\n";
}

// Predicates expected for a library, by its file name. Some follow from the name: the `_eh`
// libraries have EXCEPTIONS, with EABI_TDEH where `_eabi` is in the name and FULL_PORTABLE_EH
// where it is not, and all but the fpu64 ones have DOUBLE_DIV_NOFPU64. The names in a list are not
// sorted. The map is built at the first call and lasts until the program ends, so the reference
// stays valid.
const std::map<std::string, std::vector<std::string>>& standard_predicates() {
    static const std::map<std::string, std::vector<std::string>> predicates = {
        {"rts4761_ml_eabi_eh.lib",
         {"GENERIC_MATH_COMMON_32BIT", "GENERIC_MATH_COMMON_DOUBLE", "EABI", "DOUBLE_DIV_NOFPU64",
          "EABI_TDEH", "K47EABI", "GENERIC_MATH_COMMON_FLOAT", "LARGE", "GENERIC_MATH_COMMON_64BIT",
          "EXCEPTIONS", "GENERIC_MATH_COMMON", "AXU_MATH"}},
        {"rts4761_fpu32_eabi.lib",
         {"FPU32", "GENERIC_MATH_COMMON_64BIT", "AXU_MATH", "GENERIC_MATH_COMMON",
          "DOUBLE_DIV_NOFPU64", "IDIV", "EABI", "GENERIC_MATH_COMMON_32BIT",
          "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_FLOAT", "K47EABI"}},
        {"rts4761_ml.lib", {"LARGE", "DOUBLE_DIV_NOFPU64"}},
        {"rts4761_fpu32_eh.lib", {"EXCEPTIONS", "FPU32", "FULL_PORTABLE_EH", "DOUBLE_DIV_NOFPU64"}},
        {"rts4761_fpu64_eabi_eh.lib",
         {"GENERIC_MATH_COMMON", "AXU_MATH", "EXCEPTIONS", "FPU64", "GENERIC_MATH_COMMON_64BIT",
          "GENERIC_MATH_COMMON_FLOAT", "EABI_TDEH", "K47EABI", "EABI", "IDIV",
          "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_32BIT"}},
        {"rts4761_fpu32.lib", {"FPU32", "DOUBLE_DIV_NOFPU64"}},
        {"rts4761_ml_eh.lib", {"DOUBLE_DIV_NOFPU64", "FULL_PORTABLE_EH", "LARGE", "EXCEPTIONS"}},
        {"rts4761_fpu64_eabi.lib",
         {"FPU64", "GENERIC_MATH_COMMON_64BIT", "GENERIC_MATH_COMMON", "AXU_MATH", "EABI", "IDIV",
          "GENERIC_MATH_COMMON_32BIT", "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_FLOAT",
          "K47EABI"}},
        {"rts4761_fpu32_eabi_eh.lib",
         {"AXU_MATH", "GENERIC_MATH_COMMON", "EXCEPTIONS", "FPU32", "GENERIC_MATH_COMMON_64BIT",
          "GENERIC_MATH_COMMON_FLOAT", "K47EABI", "EABI_TDEH", "DOUBLE_DIV_NOFPU64", "EABI", "IDIV",
          "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_32BIT"}},
        {"rts4761_ml_eabi.lib",
         {"LARGE", "GENERIC_MATH_COMMON_64BIT", "AXU_MATH", "GENERIC_MATH_COMMON",
          "DOUBLE_DIV_NOFPU64", "EABI", "GENERIC_MATH_COMMON_32BIT", "GENERIC_MATH_COMMON_DOUBLE",
          "GENERIC_MATH_COMMON_FLOAT", "K47EABI"}},
    };
    return predicates;
}

// The command runs in the root directory, so `library` has to be an absolute path. Only standard
// output is returned; an error text from `ar` is not part of it.
std::string archive_members(const std::string& library) {
    run_result listing =
        run_command({host_program("ar"), "t", library}, command_environment(), "/");
    return listing.out;
}

void let_age_past_a_fresh_install(const std::string& path) {
    // A fresh install is one of the last second; the clock of the file
    // system's timestamps runs a little behind the system's.
    let_age_past(path, std::chrono::milliseconds(1100));
}

// Measures from the file's status change time, which a rename or a change of mode also renews and
// which a program cannot set back as it can the modification time. The file is examined anew at
// each try, so a change during the wait starts the age over, and a missing file is simply tried
// again.
void let_age_past(const std::string& path, std::chrono::milliseconds age) {
    bool aged = eventually([&] {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            return false;
        }
        // The clock's ticks may be coarser than nanoseconds, so the sum has to be cast to its
        // duration explicitly.
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_ctim.tv_sec) +
                std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
        return std::chrono::system_clock::now() - changed >= age;
    });
    ASSERT_TRUE(aged) << path << " does not age";
}

// In /proc/locks, an arrow marks a request that is blocked behind a held lock. The table is not
// limited to the test's own files, so runs_waiting_in narrows the lines down.
std::vector<std::string> lock_waits() {
    std::vector<std::string> waits;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos) {
            waits.push_back(line);
        }
    }
    return waits;
}

int runs_waiting_in(const std::string& directory) {
    std::vector<std::string> files;
    for (const std::string& name : entries(directory)) {
        struct stat status;
        if (lstat(std::string(directory).append("/").append(name).c_str(), &status) == 0) {
            // The table gives a file as major:minor:inode followed by a space. With the colon and
            // the space around it, inode 123 matches neither 1234 nor 5123.
            files.push_back(":" + std::to_string(status.st_ino) + " ");
        }
    }
    int waiting = 0;
    for (const std::string& line : lock_waits()) {
        for (const std::string& id : files) {
            waiting += line.find(id) != std::string::npos ? 1 : 0;
        }
    }
    return waiting;
}

// Reads one line such as "812 (sh) S 1 812": state, parent and process group follow the command.
// Returns false when the process is gone, as the line is then empty.
bool read_process(pid_t pid, listed_process& process) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // A command name may itself contain spaces and parentheses, so the fields are counted from the
    // last closing one.
    std::string::size_type command_end = line.rfind(')');
    if (command_end == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(command_end + 1));
    process.pid = pid;
    process.name = std::to_string(pid) + " " + line.substr(0, command_end + 1);
    return static_cast<bool>(rest >> process.state >> process.parent >> process.group);
}

// Gives '?' for a process that no longer exists; one that has ended but is not yet reaped is still
// listed, with state Z.
char process_state(pid_t pid) {
    listed_process process;
    return read_process(pid, process) ? process.state[0] : '?';
}

// An empty result means that a namespace can be made. The cheap checks come first, so that their
// reasons are the specific ones.
std::string why_no_private_mount_namespace(const std::string& scratch) {
    if (geteuid() != 0) {
        return "needs root, for a private mount namespace";
    }
    for (const char* program : {"unshare", "mount"}) {
        if (host_program(program).empty()) {
            return std::string("needs ") + program + ", which is not on PATH";
        }
    }
    // Being root is not enough where the host or a container forbids new namespaces, so one is
    // really made, for a shell that does nothing.
    run_result probe = run_command({host_program("unshare"), "-m", host_program("sh"), "-c", ":"},
                                   command_environment(), scratch);
    return probe.status == 0 ? "" : "no private mount namespace: " + probe.err;
}
