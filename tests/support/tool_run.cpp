/*
 * Runs commands and function bodies in forked children, captures what they write, and builds the
 * fixtures for tests of the real binary on top of that. run_command and run_in_child both hand a
 * closure to fork_and_capture, which redirects the child's streams to temporary files and reads
 * them back once the child has ended. ScratchTest provides the directory; ToolTest::SetUp calls it
 * first and then lays out programs, library sources and a TMPDIR below it for run_tool.
 */
#include "support/tool_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exit status 3 stays 3, while an end by SIGKILL (9) becomes 137. Anything else gives -1, the
// value a run_result starts with.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// mkstemp creates the file and so reserves the name; the descriptor is not needed, as the child
// opens the file by its path. A failure marks the test as failed and returns an empty path.
std::string capture_file(const char* purpose) {
    char name[] = "/tmp/rtsmith_capture_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a capture file for " << purpose;
        return "";
    }
    close(fd);
    return name;
}

// Forks; the child sends its standard output and error to two files and runs
// `child_body`, which must not return. The parent collects both.
run_result fork_and_capture(const std::function<void()>& child_body,
                            const std::function<void(pid_t)>& while_running = {}) {
    std::string out_path = capture_file("standard output");
    std::string err_path = capture_file("standard error");
    // The child inherits a copy of unflushed stdio buffers; without these flushes, earlier test
    // output could end up in the captured files.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        child_body();
        // Keeps a child whose body returned after all from going on as a second copy of the test
        // program.
        _exit(99);
    }
    // The child has not been waited for yet, so its pid cannot be reused during the callback, even
    // if the child has already ended.
    if (while_running) {
        while_running(child);
    }
    run_result result;
    int status = 0;
    // A signal that interrupts the wait must not be taken for the end of the child. The files are
    // read only after this loop, when the child can write no more.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

} // namespace

run_result run_command(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& directory,
                       const launch& how) {
    // Runs in the child, so none of these settings reach the test process. Status 96 tells that
    // the change of user was refused, 98 that `directory` could not be entered and 97 that execve
    // failed.
    auto start = [&] {
        if (how.own_process_group) {
            // The group's id is then the child's pid, so the pid passed to while_running also
            // names the group.
            setpgid(0, 0);
        }
        // A test may end the command with a signal that dumps core.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        for (int signal_number : how.ignored_signals) {
            // An ignored signal stays ignored across execve, whereas a handler would be reset.
            signal(signal_number, SIG_IGN);
        }
        // The uid goes last: once it is given up, the process may no longer change its groups or
        // gid.
        if (how.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
            _exit(96);
        }
        if (how.seconds_allowed != 0) {
            alarm(how.seconds_allowed); // kept across exec
        }
        if (how.file_size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            // Fills in the hard limit, so that setrlimit below changes the soft one alone.
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = how.file_size_limit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> args;
        for (const std::string& argument : argv) {
            args.push_back(const_cast<char*>(argument.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& variable : environment) {
            env.push_back(const_cast<char*>(variable.c_str()));
        }
        env.push_back(nullptr);
        // Entered after the change of user, so an unprivileged command needs search permission on
        // `directory` itself.
        if (chdir(directory.c_str()) != 0) {
            _exit(98);
        }
        // execve does not search PATH: the first word must be a path, and a relative one starts
        // from `directory`.
        execve(args[0], args.data(), env.data());
        _exit(97);
    };
    return fork_and_capture(start, how.while_running);
}

run_result run_in_child(const std::function<void()>& body) {
    return fork_and_capture([&] {
        body();
        fflush(stdout);
        fflush(stderr);
        // Ending here keeps control from returning to fork_and_capture, which would report 99.
        exit(0);
    });
}

run_result run_unprivileged(const std::string& owned, const std::function<void()>& body) {
    if (geteuid() == 0) {
        // With -h, a link below `owned` is handed over itself and not the file it points to.
        run_command({"/bin/chown", "-R", "-h", "65534:65534", owned}, {}, "/");
        // The way down to `owned` must be open to that user.
        for (std::string path = owned; path.size() > 1; path = path.substr(0, path.rfind('/'))) {
            struct stat status;
            // For `/tmp/a/b` the loop visits `/tmp/a/b`, `/tmp/a` and `/tmp`, then stops before
            // the root. `owned` keeps its mode, and a parent with mode 0700 becomes 0711:
            // searchable by others, but not listable.
            if (stat(path.c_str(), &status) == 0 && path != owned) {
                chmod(path.c_str(), status.st_mode | 0711);
            }
            if (path.rfind('/') == 0) {
                break;
            }
        }
    }
    return run_in_child([&] {
        // Done in the child, so the test process stays root and can still clean up.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
            _exit(96);
        }
        body();
    });
}

std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
}

bool path_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

void ScratchTest::SetUp() {
    std::string name_template = (fs::temp_directory_path() / "rtsmith_test_XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, which therefore holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(name_template.data()), nullptr);
    scratch = name_template;
}

void ScratchTest::TearDown() {
    if (HasFailure()) {
        fprintf(stderr, "scratch directory kept: %s\n", scratch.c_str());
        return;
    }
    std::error_code ignored;
    // A test may leave unreadable directories behind on purpose.
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(
             scratch, fs::directory_options::skip_permission_denied, ignored)) {
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // rm copes with trees deeper than a path may be long.
    run_command({"/bin/rm", "-rf", scratch}, {}, "/");
}

void ToolTest::SetUp() {
    ScratchTest::SetUp();
    bin = scratch + "/bin";
    lib = scratch + "/lib";
    index = lib + "/libc.a";
    tmp = scratch + "/tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::create_directories(lib);
    fs::copy(FIXTURE_DIR "/libsrc", lib + "/src", fs::copy_options::recursive);
    // An archive header with no members after it: a valid, empty archive.
    write_file(index, "!<arch>\n");
    for (const char* program : {"sh", "sed", "cp", "rm", "mv", "make", "cc", "ar", "as", "ld"}) {
        fs::create_symlink(std::string("/usr/bin/") + program, bin + "/" + program);
    }
}

std::vector<std::string> ToolTest::environment() const {
    return environment_with_tmpdir(tmp);
}

std::vector<std::string> ToolTest::environment_with_tmpdir(const std::string& root) const {
    return {"PATH=" + bin, "TMPDIR=" + root, "HOME=" + scratch, "LC_ALL=C"};
}

void ToolTest::use_make_script(const std::string& script) const {
    // `make` is a link to the host's program at first; writing without removing it would follow
    // the link and overwrite that program.
    fs::remove(bin + "/make");
    write_file(bin + "/make", "#!/bin/sh\n" + script + "\n");
    fs::permissions(bin + "/make", fs::perms::owner_all);
}

run_result ToolTest::run_tool(const std::vector<std::string>& arguments) const {
    return run_tool(arguments, environment());
}

run_result ToolTest::run_tool(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment_variables,
                              const launch& how) const {
    std::vector<std::string> argv = {RTSMITH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv, environment_variables, scratch, how);
}

const char* const STANDARD_LIBRARIES[10] = {
    "rts4761_ml_eabi_eh.lib", "rts4761_fpu32_eabi.lib",    "rts4761_ml.lib",
    "rts4761_fpu32_eh.lib",   "rts4761_fpu64_eabi_eh.lib", "rts4761_fpu32.lib",
    "rts4761_ml_eh.lib",      "rts4761_fpu64_eabi.lib",    "rts4761_fpu32_eabi_eh.lib",
    "rts4761_ml_eabi.lib",
};

std::string archive_members(const std::string& library) {
    run_result listing = run_command({"/usr/bin/ar", "t", library}, {"PATH=/usr/bin"}, "/");
    return listing.out;
}
