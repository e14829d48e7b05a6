#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every process that /proc lists.
std::vector<listed_process> listed_processes() {
    std::vector<listed_process> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        listed_process process;
        if (pid.find_first_not_of("0123456789") == std::string::npos &&
            read_process(static_cast<pid_t>(std::stol(pid)), process)) {
            found.push_back(process);
        }
    }
    return found;
}

// The processes of the process group `group` that are still alive (not yet
// ended; a zombie counts as ended).
std::vector<std::string> processes_in_group(pid_t group) {
    std::vector<std::string> found;
    for (const listed_process& process : listed_processes()) {
        if (process.group == group && process.state != "Z") {
            found.push_back(process.name);
        }
    }
    return found;
}

// A child of process `parent`, or 0 when it has none.
pid_t child_of(pid_t parent) {
    for (const listed_process& process : listed_processes()) {
        if (process.parent == parent) {
            return process.pid;
        }
    }
    return 0;
}

// Whether `signal_number` has been sent to process `pid` and not yet taken,
// as its status lists the signals pending for it alone and for all its
// threads.
bool signal_pending(pid_t pid, int signal_number) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0) {
            return true;
        }
    }
    return false;
}

// What rtsmith keeps only while it runs, beside the libraries in `directory`:
// lock files and install temporaries.
std::vector<std::string> hidden_files(const std::string& directory) {
    std::vector<std::string> hidden;
    for (const std::string& name : entries(directory)) {
        if (name.rfind(".rtsmith-", 0) == 0) {
            hidden.push_back(name);
        }
    }
    return hidden;
}

// Whether process `pid` waits for a lock, as the kernel lists it.
bool waits_for_a_lock(pid_t pid) {
    std::string id = ' ' + std::to_string(pid) + ' ';
    std::vector<std::string> waits = lock_waits();
    return std::any_of(waits.begin(), waits.end(),
                       [&](const std::string& line) { return line.find(id) != std::string::npos; });
}

// How a process ended, from its wait status: "signal N" or "exit N", so that
// a death by a signal is never taken for an exit with 128 + N.
std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// How a command starts beyond what `launch` offers: signals blocked, and of
// those, some already pending when it starts.
struct signal_start {
    std::vector<int> blocked;
    std::vector<int> pending;
    // Starts the command as a terminal's foreground job: the leader of its
    // process group ignores SIGINT and SIGQUIT, which the command has at
    // their defaults.
    bool from_a_terminal = false;
};

class EndingTest : public ToolTest {
  protected:
    // Runs rtsmith with `arguments` as `how` says, in a process group of its
    // own whose leader waits for it, its standard output thrown away, and
    // answers how it ended (ending()); `err` receives its standard error.
    // Unlike run_command, the leader tells a death by a signal from an exit.
    std::string run_and_tell_ending(const std::vector<std::string>& arguments,
                                    const signal_start& how, std::string& err) const {
        std::vector<std::string> argv = {RTSMITH_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables = environment();
        std::vector<char*> args = null_terminated(argv);
        std::vector<char*> env = null_terminated(variables);
        run_result result = run_in_child([&] {
            setpgid(0, 0);
            if (how.from_a_terminal) {
                signal(SIGINT, SIG_IGN);
                signal(SIGQUIT, SIG_IGN);
            }
            pid_t tool = fork();
            if (tool == 0) {
                // At their defaults, whatever the tests were started with.
                for (int signal_number : {SIGINT, SIGQUIT, SIGPIPE}) {
                    signal(signal_number, SIG_DFL);
                }
                // SIGQUIT would dump core.
                struct rlimit no_core = {0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
                sigset_t mask;
                sigemptyset(&mask);
                for (int signal_number : how.blocked) {
                    sigaddset(&mask, signal_number);
                }
                sigprocmask(SIG_SETMASK, &mask, nullptr);
                for (int signal_number : how.pending) {
                    raise(signal_number);
                }
                int null_fd = open("/dev/null", O_WRONLY);
                if (null_fd < 0 || dup2(null_fd, 1) < 0 || chdir(scratch.c_str()) != 0) {
                    _exit(95);
                }
                execve(args[0], args.data(), env.data());
                _exit(97);
            }
            int status = 0;
            while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
            }
            printf("%s", ending(status).c_str());
            fflush(stdout);
            // What the command left in the group goes, and with it this
            // process, whose report is written: run_in_child, unlike
            // run_command, ends no group with the test.
            kill(0, SIGKILL);
        });
        err = result.err;
        return result.out;
    }

    // A cc that says it has started and then waits, so that the build is
    // ended while make runs.
    std::string use_waiting_cc() const {
        std::string started = scratch + "/cc_started";
        use_cc_script(": > '" + started + "'\n" + bounded_loop("true"));
        return started;
    }

    // Runs `command` as run_command does, the leader of its own process
    // group, and calls `meanwhile` with its pid. Answers the command's status
    // and what of its group outlived it.
    run_result run_group(const std::vector<std::string>& command,
                         const std::function<void(pid_t)>& meanwhile,
                         std::vector<std::string>& outlived) const {
        launch grouped;
        pid_t group = 0;
        grouped.while_running = [&](pid_t leader) {
            group = leader;
            meanwhile(leader);
        };
        run_result result = run_command(command, environment(), scratch, grouped);
        outlived = processes_in_group(group);
        return result;
    }
};

// The first library of --all as a run finds it: missing, when the run makes
// a lock file beside it, or installed, when it is to be replaced.
const std::optional<std::string> FIRST_LIBRARY_BEFORE[] = {std::nullopt, std::string("old")};

// A reader that goes away, a time-out or a file size limit ends the run by
// its signal, without a trace: no lock file, no temporary, the old library as
// it was (or still missing), and nothing of the build still running.
class EndingWithoutATraceTest : public EndingTest {
  protected:
    void lay_out_first_library(const std::optional<std::string>& before) const {
        fs::remove(first_library());
        if (before) {
            write_file(first_library(), *before);
        }
    }
    void expect_no_trace(const std::optional<std::string>& before,
                         const std::vector<std::string>& outlived) const {
        EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});
        if (before) {
            EXPECT_EQ(read_file(first_library()), *before);
        } else {
            EXPECT_FALSE(path_exists(first_library()));
        }
        EXPECT_EQ(outlived, std::vector<std::string>{});
    }
    std::string first_library() const {
        return lib + "/rts4761_ml_eabi_eh.lib";
    }
};

TEST_F(EndingWithoutATraceTest, BrokenPipe) {
    SKIP_UNLESS_HOST_HAS("env");
    std::string make_started = scratch + "/make_started";
    std::string closed = scratch + "/reader_gone";
    // The reader goes once make has started, and make runs on once the
    // reader is gone: the run's next line then meets a pipe without a reader,
    // while the run holds the destination's lock.
    auto bounded_wait_for = [](const std::string& path) {
        return bounded_loop("[ ! -e '" + path + "' ]") + "; ";
    };
    use_make_script(": > '" + make_started + "'; " + bounded_wait_for(closed) + "exec " +
                    host_program("make") + " \"$@\" >/dev/null");
    std::string status_file = scratch + "/status";
    std::string pipeline = std::string("{ ") + RTSMITH_BINARY + " -v --all --index='" + index +
                           "'; echo $? > '" + status_file + "'; } | { " + host_program("head") +
                           " -n 1; " + bounded_wait_for(make_started) + "exec 0<&-; : > '" +
                           closed + "'; }";
    for (const auto& before : FIRST_LIBRARY_BEFORE) {
        SCOPED_TRACE(before.value_or("missing"));
        lay_out_first_library(before);
        fs::remove(make_started);
        fs::remove(closed);
        std::vector<std::string> outlived;
        // SIGPIPE at its default, as a shell at a terminal has it, whatever the
        // tests were started with.
        run_result result = run_group(
            {host_program("env"), "--default-signal=PIPE", host_program("sh"), "-c", pipeline},
            [](pid_t) {}, outlived);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, building_line(first_library(), "rts4761_ml_eabi_eh.lib"));
        EXPECT_EQ(read_file(status_file), std::to_string(128 + SIGPIPE) + "\n");
        EXPECT_EQ(result.err, "");
        expect_no_trace(before, outlived);
    }
}

TEST_F(EndingWithoutATraceTest, TimeOutWhileMakeRuns) {
    SKIP_UNLESS_HOST_HAS("timeout");
    // A make that ends only once the test has seen what the run does after
    // the signal: asleep, waiting for make, or ended without waiting.
    std::string started = scratch + "/make_started";
    std::string trapped = scratch + "/make_trapped";
    std::string go = scratch + "/go";
    use_make_script("on_signal() { : > '" + trapped + "'; " +
                    bounded_loop("[ ! -e '" + go + "' ]") +
                    "; exit 2; }\ntrap on_signal ALRM XFSZ USR1\n: > '" + started + "'\n" +
                    bounded_loop("true"));
    for (int signal_number : {SIGALRM, SIGXFSZ, SIGUSR1}) {
        for (const auto& before : FIRST_LIBRARY_BEFORE) {
            SCOPED_TRACE(strsignal(signal_number) + (", " + before.value_or("missing")));
            lay_out_first_library(before);
            for (const std::string& file : {started, trapped, go}) {
                fs::remove(file);
            }
            char run_after_the_signal = '?';
            std::vector<std::string> outlived;
            run_result result = run_group(
                {host_program("timeout"), "--preserve-status", "-s", std::to_string(signal_number),
                 std::to_string(DEADLINE.count()), RTSMITH_BINARY, "--all", "--index=" + index},
                [&](pid_t timeout) {
                    EXPECT_TRUE(eventually([&] { return path_exists(started); }));
                    pid_t run = child_of(timeout);
                    // What timeout does when its time is up: the signal to
                    // the run, then to the whole group.
                    kill(timeout, SIGALRM);
                    EXPECT_TRUE(eventually([&] { return path_exists(trapped); }));
                    // The run has taken the signal once it is no longer
                    // pending, and then runs only on its way to sleep or to
                    // its end.
                    EXPECT_TRUE(eventually([&] {
                        run_after_the_signal = process_state(run);
                        return !signal_pending(run, signal_number) && run_after_the_signal != 'R';
                    }));
                    write_file(go, "");
                },
                outlived);
            EXPECT_EQ(run_after_the_signal, 'S') << "the run did not wait for make";
            EXPECT_EQ(result.status, 128 + signal_number) << result.err;
            expect_no_trace(before, outlived);
        }
    }
}

// Ctrl-C reaches make and rtsmith: make dies of it, and rtsmith then ends by
// it too, so that its caller learns that the user interrupted. So it is for a
// make that the reader of their output left. A make that fails on its own is
// still reported.
TEST_F(EndingTest, MakeEndedByTheJobsSignalEndsTheRunByIt) {
    const struct {
        const char* make;
        const char* ending;
        std::string err;
    } cases[] = {
        {"kill -INT 0; exit 0", "signal 2", ""},
        {"kill -QUIT 0; exit 0", "signal 3", ""},
        {"kill -PIPE $$; exit 0", "signal 13", ""},
        {"exit 2", "exit 1", ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n"},
    };
    signal_start terminal;
    terminal.from_a_terminal = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        use_make_script(c.make);
        std::string err;
        EXPECT_EQ(run_and_tell_ending({"--pattern=rts4761_ml.lib", "--index=" + index, "-v"},
                                      terminal, err),
                  c.ending);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

// Through a shell, the interrupted run reads as the interrupt's status.
TEST_F(EndingTest, ShellSeesTheInterruptsStatus) {
    use_make_script(READ_RUN + std::string("kill -INT $run $$; exit 0"));
    run_result result =
        run_command({host_program("sh"), "-c",
                     std::string(RTSMITH_BINARY) + " --pattern=rts4761_ml.lib --index='" + index +
                         "'; echo $?"},
                    environment(), scratch);
    EXPECT_EQ(result.out, "130\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});
}

// make hears of an interrupt as rtsmith's own caller meant it: one that the
// caller ignores stays ignored for make.
TEST_F(EndingTest, MakeKeepsTheInterruptsThatTheCallerIgnores) {
    std::string seen = scratch + "/ignored";
    use_make_script(READ_LIB + host_program("sed") +
                    " -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" + seen +
                    "'\n: > \"$lib\"");
    const struct {
        std::vector<int> ignored;
        unsigned long make_ignores;
    } cases[] = {
        {{}, 0},
        {{SIGINT, SIGQUIT}, (1UL << (SIGINT - 1)) | (1UL << (SIGQUIT - 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignored.size());
        fs::remove(lib + "/rts4761_ml.lib");
        launch careful;
        careful.ignored_signals = c.ignored;
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index}, environment(), careful);
        EXPECT_EQ(result.status, 0) << result.err;
        unsigned long ignored = std::strtoul(read_file(seen).c_str(), nullptr, 16);
        unsigned long interrupts = (1UL << (SIGINT - 1)) | (1UL << (SIGQUIT - 1));
        EXPECT_EQ(ignored & interrupts, c.make_ignores) << read_file(seen);
    }
}

// A run that waits for the work directory holds the destination's lock file:
// a SIGTERM then still takes the lock file with it.
TEST_F(EndingTest, TerminatedWhileWaitingForTheWorkDirectoryLeavesNoLockFile) {
    std::string work = tmp + "/rts4761_ml.lib";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    int held = open(work.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    launch terminated;
    terminated.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return waits_for_a_lock(run); }));
        kill(run, SIGTERM);
    };
    run_result result =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--tmpdir=" + tmp}, environment(),
                 terminated);
    close(held);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});
}

// The signal mask that rtsmith's caller chose is the one it runs with: a
// signal that the caller blocks, pending from the start, never reaches it,
// and one that it blocks and that comes while make runs still ends it by that
// signal once make has.
TEST_F(EndingTest, CallersBlockedSignalsStayBlocked) {
    signal_start blocked;
    blocked.blocked = {SIGPWR, SIGTERM};
    blocked.pending = {SIGPWR};
    std::string err;
    EXPECT_EQ(run_and_tell_ending({"--pattern=rts4761_ml.lib", "--index=" + index}, blocked, err),
              "exit 0");
    EXPECT_EQ(err, "");
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});

    use_make_script(READ_LIB + std::string(READ_RUN) + "kill -TERM $run\n: > \"$lib\"");
    EXPECT_EQ(
        run_and_tell_ending({"--pattern=rts4761_ml.lib", "--index=" + index, "--name=other.lib"},
                            blocked, err),
        "signal 15");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(path_exists(lib + "/other.lib"));
    EXPECT_EQ(hidden_files(lib), std::vector<std::string>{});
}

// A run killed while it copies leaves its temporary; the next install into
// that directory takes it away, and never a lock file or the temporary of a
// run that still copies.
TEST_F(EndingTest, NextInstallRemovesTheTemporaryOfAKilledCopy) {
    // The new library, its copy in the work directory that the killed run
    // leaves behind, and the one in the next run's work directory.
    USE_SHM(3 * (64ul << 20) + (1ul << 20));
    use_make_copying(std::string(64 << 20, 'n'));
    std::string other_lock = lib + "/.rtsmith-0123456789abcdef.lock";
    write_file(other_lock, "");
    // A copy under way: a temporary that holds data, which neither the lock
    // file nor the empty probe of the destination's directory does.
    auto temporary = [&] {
        for (const std::string& name : hidden_files(lib)) {
            struct stat status;
            if (name.find(".lock") == std::string::npos &&
                stat((lib + "/" + name).c_str(), &status) == 0 && status.st_size > 0) {
                return true;
            }
        }
        return false;
    };
    launch killed;
    killed.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually(temporary));
        kill(run, SIGKILL);
    };
    std::vector<std::string> arguments = {"--pattern=rts4761_ml.lib", "--index=" + index};
    run_tool(arguments, environment_with_tmpdir(shm), killed);
    ASSERT_TRUE(temporary());
    // The temporary of a copy that another run is making meanwhile, locked.
    std::string in_use = lib + "/.rtsmith-Zq4r7W";
    write_file(in_use, "");
    int held = open(in_use.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    run_result next = run_tool(arguments, environment_with_tmpdir(shm));
    close(held);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(hidden_files(lib),
              (std::vector<std::string>{".rtsmith-0123456789abcdef.lock", ".rtsmith-Zq4r7W"}));
    EXPECT_EQ(fs::file_size(lib + "/rts4761_ml.lib"), 64u << 20);
}

// A build killed in a reused work directory may leave an object cut short
// and newer than everything; the next run does not build on it. After a clean
// end, the next run rebuilds nothing.
TEST_F(EndingTest, KilledBuildInAReusedWorkDirectoryIsNotBuiltOn) {
    std::vector<std::string> arguments = {"--keep_scratch", "--tmpdir=" + tmp,
                                          "--pattern=rts4761_ml.lib", "--index=" + index};
    std::string object = tmp + "/rts4761_ml.lib/OBJ/machine/divide.o";
    ASSERT_EQ(run_tool(arguments).status, 0);
    uintmax_t whole_size = fs::file_size(lib + "/rts4761_ml.lib");
    fs::remove(lib + "/rts4761_ml.lib");

    // A clean end: nothing is rebuilt.
    auto built_at = fs::last_write_time(object);
    ASSERT_EQ(run_tool(arguments).status, 0);
    EXPECT_EQ(fs::last_write_time(object), built_at);
    fs::remove(lib + "/rts4761_ml.lib");

    // The whole build killed while make runs, as a CI time-out does; the
    // object it was writing left empty and newer than everything.
    std::string started = use_waiting_cc();
    fs::remove(object);
    launch killed;
    killed.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return path_exists(started); }));
        kill(-run, SIGKILL);
    };
    run_tool(arguments, environment(), killed);
    write_file(object, "");
    fs::last_write_time(object, fs::file_time_type::clock::now() + std::chrono::hours(1));
    fs::remove(bin + "/cc");
    fs::create_symlink(host_program("cc"), bin + "/cc");

    run_result rebuilt = run_tool(arguments);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_GT(fs::file_size(object), 0u);
    EXPECT_EQ(fs::file_size(lib + "/rts4761_ml.lib"), whole_size);
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

// The removal of a work tree holds a few descriptors whatever its depth.
TEST_F(EndingTest, DeepWorkTreeIsRemovedWithFewDescriptors) {
    use_make_script(READ_LIB +
                    std::string("d=${lib%/*}/OBJ; i=0\n"
                                "while [ $i -lt 100 ]; do d=$d/d; i=$((i+1)); done\n") +
                    host_program("mkdir") + " -p \"$d\" && : > \"$d/object.o\" && : > \"$lib\"");
    run_result result = run_command({host_program("sh"), "-c",
                                     std::string("ulimit -n 64; exec ") + RTSMITH_BINARY +
                                         " -v --pattern=rts4761_ml.lib --index='" + index + "'"},
                                    environment(), scratch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string work = printed_work_directory(result);
    EXPECT_FALSE(work.empty());
    EXPECT_FALSE(path_exists(work));
    EXPECT_TRUE(path_exists(lib + "/rts4761_ml.lib"));
}

} // namespace
