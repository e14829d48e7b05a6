#include "support/process.h"

#include "support/host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void decode_status(const siginfo_t& ended, run_result& result) {
    if (ended.si_code == CLD_EXITED) {
        result.status = ended.si_status;
    } else if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) {
        result.signal = ended.si_status;
        result.status = 128 + result.signal;
    }
}

// How the end of a child is taken: reaped at once, or only read, so that
// the child stays a zombie and keeps its pid, the id of its process group,
// from every new process until the group is ended with its test. Reaped,
// the id may be a stranger's group by then on a busy machine (a compiler
// that a distcc daemon started, say), which the end would kill.
enum class reaping { at_once, with_the_group };

std::string capture_file(const char* purpose) {
    std::string name = scratch_base() + "/rtsmith_capture_XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a capture file for " << purpose << ": " << strerror(errno);
        return "";
    }
    close(fd);
    return name;
}

// What a capture file holds; the file is removed.
std::string take_capture(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    unlink(path.c_str());
    return content.str();
}

// Forks; the child sends its standard output and error to two files and runs
// `child_body`, which must not return. The parent collects both. The child
// only makes system calls before `child_body`, as a child of a test that runs
// threads must: the other threads may have held the allocator's lock.
run_result fork_and_capture(const std::function<void()>& child_body,
                            const std::function<void(pid_t)>& while_running = {},
                            reaping reap = reaping::at_once) {
    run_result result;
    std::string out_path = capture_file("standard output");
    std::string err_path = capture_file("standard error");
    if (out_path.empty() || err_path.empty()) {
        unlink(out_path.c_str());
        unlink(err_path.c_str());
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        take_capture(out_path);
        take_capture(err_path);
        return result;
    }
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (null_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(null_fd, 0) < 0 ||
            dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            _exit(95);
        }
        child_body();
        _exit(99);
    }
    if (while_running) {
        while_running(child);
    }
    siginfo_t ended{};
    int options = WEXITED | (reap == reaping::with_the_group ? WNOWAIT : 0);
    int waited;
    while ((waited = waitid(P_PID, static_cast<id_t>(child), &ended, options)) < 0 &&
           errno == EINTR) {
    }
    if (waited == 0) {
        decode_status(ended, result);
    } else {
        ADD_FAILURE() << "waitid: " << strerror(errno);
    }
    result.out = take_capture(out_path);
    result.err = take_capture(err_path);
    return result;
}

// The process groups that run_command started, ended with their test.
std::mutex started_groups_lock;
std::vector<pid_t> started_groups;

} // namespace

std::vector<char*> null_terminated(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const std::string& word : words) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> command_environment(const std::vector<std::string>& variables) {
    std::vector<std::string> environment = {"LC_ALL=C"};
    environment.insert(environment.end(), variables.begin(), variables.end());
    return environment;
}

run_result run_command(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& directory,
                       const launch& how) {
    std::vector<char*> args = null_terminated(argv);
    std::vector<char*> env = null_terminated(environment);
    auto start = [&] {
        setpgid(0, 0);
        // A test may end the command with a signal that dumps core.
        struct rlimit core = {0, 0};
        if (how.dumps_cores) {
            getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
        }
        setrlimit(RLIMIT_CORE, &core);
        // The command starts as from a terminal, whatever the tests were
        // started with (a background job of a shell without job control
        // ignores the interrupts), then with what the test asks for.
        for (int signal_number : {SIGINT, SIGQUIT, SIGPIPE}) {
            signal(signal_number, SIG_DFL);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : how.blocked_signals) {
            sigaddset(&blocked, signal_number);
        }
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (int signal_number : how.pending_signals) {
            raise(signal_number);
        }
        for (int signal_number : how.ignored_signals) {
            signal(signal_number, SIG_IGN);
        }
        if (!how.new_root.empty() && chroot(how.new_root.c_str()) != 0) {
            _exit(95);
        }
        if (how.unprivileged) {
            become_nobody_or_exit();
        }
        if (how.within_deadline) {
            alarm(static_cast<unsigned>(DEADLINE.count())); // kept across exec
        }
        if (how.file_size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = how.file_size_limit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(directory.c_str()) != 0) {
            _exit(98);
        }
        if (how.failing.number != 0) {
            fail_system_call(how.failing);
        }
        execve(args[0], args.data(), env.data());
        _exit(97);
    };
    // The parent sets the group as well, so that it stands before the
    // child's pid is handed to `while_running` or recorded.
    return fork_and_capture(
        start,
        [&](pid_t child) {
            setpgid(child, child);
            {
                std::lock_guard<std::mutex> hold(started_groups_lock);
                started_groups.push_back(child);
            }
            if (how.while_running) {
                how.while_running(child);
            }
        },
        reaping::with_the_group);
}

std::string ending_of(const run_result& result) {
    return result.signal != 0 ? "signal " + std::to_string(result.signal)
                              : "exit " + std::to_string(result.status);
}

void fail_system_call(const failing_call& call) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, call.kills
                                      ? SECCOMP_RET_KILL_PROCESS
                                      : SECCOMP_RET_ERRNO | static_cast<unsigned>(call.error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    struct rlimit no_core = {0, 0};
    if (call.kills && setrlimit(RLIMIT_CORE, &no_core) != 0) {
        _exit(97);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(97);
    }
}

void end_started_process_groups() {
    std::lock_guard<std::mutex> hold(started_groups_lock);
    for (pid_t group : started_groups) {
        kill(-group, SIGKILL);
        while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    started_groups.clear();
}

run_result run_in_child(const std::function<void()>& body) {
    return fork_and_capture([&] {
        body();
        fflush(stdout);
        fflush(stderr);
        exit(0);
    });
}

void become_nobody_or_exit() {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
        _exit(96);
    }
}

void hand_to_nobody(const std::string& path) {
    if (geteuid() == 0) {
        run_result chown = run_command({host_program("chown"), "-R", "-h", "65534:65534", path},
                                       command_environment(), "/");
        EXPECT_EQ(chown.status, 0) << chown.err;
    }
}

run_result run_unprivileged(const std::string& owned, const std::function<void()>& body) {
    hand_to_nobody(owned);
    return run_in_child([&] {
        become_nobody_or_exit();
        body();
    });
}

std::string why_nobody_cannot_reach(const std::string& path) {
    if (geteuid() != 0 || !why_nobody_is_missing().empty()) {
        return why_nobody_is_missing();
    }
    run_result probe = run_in_child([&] {
        become_nobody_or_exit();
        // The directories on the way, from the root down; the first one
        // that may not be searched is the one in the way.
        for (std::string::size_type slash = 0; slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            std::string directory = slash == 0 ? "/" : path.substr(0, slash);
            if (access(directory.c_str(), X_OK) != 0) {
                printf("%s is not searchable by it", directory.c_str());
                return;
            }
        }
    });
    if (probe.status == 96) {
        return "the tests cannot switch to that user";
    }
    return probe.out;
}

std::string missing_program_report(const std::string& program) {
    return ">> ERROR: rtsmith: could not find program \"" + program +
           "\", required for building libraries.  Modify the PATH environment variable to "
           "contain a directory containing this program.\n";
}
