#include "support/host.h"

#include "build/scratch_root.h"
#include "support/process.h"
#include "util/directory.h"

#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The programs that the black-box tests link into their `bin` or start
// themselves: without one of them no build can run.
const char* const NEEDED_PROGRAMS[] = {
    "sh",    "sed",   "cp", "rm",     "mv",   "make",  "cc",       "ar",    "as",  "ld",    "chown",
    "sleep", "mkdir", "ln", "mkfifo", "head", "chmod", "readlink", "touch", "cat", "printf"};

// Programs that only some tests start, and that not every host has: a test
// that needs one the host lacks skips (SKIP_UNLESS_HOST_HAS).
const char* const OPTIONAL_PROGRAMS[] = {"env",    "timeout", "unshare", "mount",
                                         "strace", "setfacl", "tmux"};

// Places on Debian machines that may be another file system than the
// scratch base, in the order they are tried.
const char* const OTHER_FILE_SYSTEM_CANDIDATES[] = {"/dev/shm", "/run/shm", "/tmp", "/var/tmp"};

struct host_facts {
    std::string scratch_base;
    std::map<std::string, std::string> programs;
    std::string why_nobody_is_missing;
};

host_facts facts;

// `program` as a search of the tests' own PATH finds it, as `command -v`
// would were it not a shell builtin; empty when it is not there.
std::string find_program(const std::string& program) {
    const char* path = getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    for (std::string::size_type start = 0; start <= directories.size();) {
        std::string::size_type end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        std::string candidate = directories.substr(start, end - start) + "/" + program;
        struct stat status;
        if (candidate[0] == '/' && stat(candidate.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// TMPDIR as the tests found it, or /tmp when no other user may change it,
// else the empty text.
std::string choose_scratch_base(std::string& why_not) {
    std::error_code no_directory;
    std::string given = fs::temp_directory_path(no_directory).string();
    if (no_directory) {
        why_not = std::string("TMPDIR: ") + getenv("TMPDIR") + " is not a directory";
        given = "/tmp";
    }
    for (const std::string& base : {given, std::string("/tmp")}) {
        std::string changeable = first_changeable_directory(fs::absolute(base).string());
        if (changeable.empty() && access(base.c_str(), W_OK | X_OK) == 0) {
            return fs::absolute(base).string();
        }
        why_not +=
            (why_not.empty() ? "" : "; ") + base + ": " +
            (changeable.empty() ? "not writable" : changeable + " can be changed by another user");
    }
    return "";
}

// Why root cannot hand a file to uid 65534 here, or the empty text.
std::string check_nobody(const std::string& base) {
    if (geteuid() != 0) {
        return "";
    }
    std::string probe = base + "/rtsmith_nobody_probe_" + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0700) != 0) {
        return "cannot make " + probe;
    }
    bool handed = chown(probe.c_str(), NOBODY, NOBODY) == 0;
    rmdir(probe.c_str());
    return handed ? "" : "this host has no uid " + std::to_string(NOBODY) + " to give files to";
}

class HostCheck : public testing::Environment {
    // Ends the tests with one line that says what the host lacks.
    [[noreturn]] static void stop(const std::string& lack) {
        fprintf(stderr, "test host: %s\n", lack.c_str());
        exit(1);
    }

  public:
    void SetUp() override {
        std::string why_not;
        facts.scratch_base = choose_scratch_base(why_not);
        if (facts.scratch_base.empty()) {
            stop("no scratch directory that only root and this user may change (" + why_not + ")");
        }
        std::string missing;
        for (const char* program : NEEDED_PROGRAMS) {
            std::string where = find_program(program);
            facts.programs[program] = where;
            if (where.empty()) {
                missing += std::string(missing.empty() ? "" : ", ") + program;
            }
        }
        if (!missing.empty()) {
            stop("these programs are not on PATH: " + missing);
        }
        for (const char* program : OPTIONAL_PROGRAMS) {
            facts.programs[program] = find_program(program);
        }
        facts.why_nobody_is_missing = check_nobody(facts.scratch_base);
    }
};

// Whatever a test started ends with it, pass or fail: a stand-in that
// nothing stopped would run on, orphaned.
class EndStartedProcesses : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        end_started_process_groups();
    }
};

testing::Environment* const host_check = testing::AddGlobalTestEnvironment(new HostCheck);
const bool ends_started_processes = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndStartedProcesses);
    return true;
}();

} // namespace

bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string bounded_loop(const std::string& condition, const std::string& body) {
    long rounds = std::chrono::duration_cast<std::chrono::milliseconds>(DEADLINE).count() / 50;
    return "i=0; while " + condition + " && [ $i -lt " + std::to_string(rounds) + " ]; do " + body +
           (body.empty() ? "" : "; ") + "/bin/sleep 0.05; i=$((i+1)); done";
}

const std::string& scratch_base() {
    return facts.scratch_base;
}

std::string other_file_system(unsigned long bytes, std::string& why_not) {
    struct stat base;
    if (stat(facts.scratch_base.c_str(), &base) != 0) {
        why_not = "the scratch base " + facts.scratch_base + " is gone";
        return "";
    }
    why_not = "no directory on another file system than " + facts.scratch_base + " with " +
              std::to_string(bytes >> 20) + " MiB free, that only root and this user may change";
    for (const char* candidate : OTHER_FILE_SYSTEM_CANDIDATES) {
        struct stat status;
        struct statvfs space;
        if (stat(candidate, &status) == 0 && S_ISDIR(status.st_mode) &&
            status.st_dev != base.st_dev && access(candidate, W_OK | X_OK) == 0 &&
            first_changeable_directory(candidate).empty() && statvfs(candidate, &space) == 0 &&
            static_cast<unsigned long>(space.f_bavail) * space.f_frsize >= bytes) {
            why_not.clear();
            return candidate;
        }
    }
    return "";
}

std::string host_program(const std::string& program) {
    auto found = facts.programs.find(program);
    EXPECT_TRUE(found != facts.programs.end()) << program << " is not among the host programs";
    return found == facts.programs.end() ? program : found->second;
}

const std::string& why_nobody_is_missing() {
    return facts.why_nobody_is_missing;
}

bool needs_no_loader(const std::string& path) {
    std::ifstream program(path, std::ios::binary);
    Elf64_Ehdr header;
    if (!program.read(reinterpret_cast<char*>(&header), sizeof header)) {
        return false;
    }
    for (unsigned segment = 0; segment < header.e_phnum; ++segment) {
        Elf64_Phdr entry;
        program.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(segment) *
                                                                       header.e_phentsize));
        if (!program.read(reinterpret_cast<char*>(&entry), sizeof entry) ||
            entry.p_type == PT_INTERP) {
            return false;
        }
    }
    return true;
}
