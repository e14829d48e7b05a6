#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// Whether process `pid` waits for a lock, as the kernel lists it.
bool waits_for_a_lock(pid_t pid) {
    std::string id = ' ' + std::to_string(pid) + ' ';
    std::vector<std::string> waits = lock_waits();
    return std::any_of(waits.begin(), waits.end(),
                       [&](const std::string& line) { return line.find(id) != std::string::npos; });
}

class EndingTest : public GatedMakeTest {
  protected:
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
        EXPECT_EQ(files_beside(lib), std::vector<std::string>{});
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

// When the signal comes: while make runs, while the run waits for the lock
// of its work directory, or while it copies the library across file systems.
enum class phase { making, waiting, copying };

// Who receives it: the run alone (a job controller, a parent's timeout), the
// whole job (a terminal's interrupt, timeout's second round), or make alone
// (the reader of its output gone, a kill by hand).
enum class receiver { the_run, the_job, make };

// What a run may leave behind it.
enum class left { lock_file, temporary, running_make };

// What a run says on standard error: nothing, make's failure, or that it
// waits for its work directory.
enum class says { nothing, make_failed, waiting };

// One row: the signal, when it comes and who receives it, then how the run
// ends (as ending_of says it), its report on standard error, and what it
// leaves. Whatever a row leaves out of `stays` must be gone, and the library
// must still be missing. A make that receives the signal handles it slowly,
// and the run must wait for it; the fixed work directory of a build that make
// had started stays, as after any failure. A row may name a second signal,
// sent to the same receiver while make handles the first: the run still ends
// by the first.
struct ending_case {
    int signal;
    phase when;
    receiver who;
    std::string ending;
    says report;
    std::vector<left> stays;
    int then = 0;
};

std::string ended_by(int signal_number) {
    return "signal " + std::to_string(signal_number);
}

// Every signal that ends a run by default. Sent to the run alone while make
// runs, each reaches make through the run; SIGINT and SIGQUIT come from the
// terminal to the whole job.
const ending_case ENDING_CASES[] = {
    {SIGHUP, phase::making, receiver::the_run, ended_by(SIGHUP), says::nothing, {}},
    {SIGTERM, phase::making, receiver::the_run, ended_by(SIGTERM), says::nothing, {}},
    {SIGPIPE, phase::making, receiver::the_run, ended_by(SIGPIPE), says::nothing, {}},
    {SIGALRM, phase::making, receiver::the_run, ended_by(SIGALRM), says::nothing, {}},
    {SIGXFSZ, phase::making, receiver::the_run, ended_by(SIGXFSZ), says::nothing, {}},
    {SIGUSR1, phase::making, receiver::the_run, ended_by(SIGUSR1), says::nothing, {}},
    {SIGUSR2, phase::making, receiver::the_run, ended_by(SIGUSR2), says::nothing, {}},
    {SIGVTALRM, phase::making, receiver::the_run, ended_by(SIGVTALRM), says::nothing, {}},
    {SIGPROF, phase::making, receiver::the_run, ended_by(SIGPROF), says::nothing, {}},
    {SIGINT, phase::making, receiver::the_job, ended_by(SIGINT), says::nothing, {}},
    {SIGQUIT, phase::making, receiver::the_job, ended_by(SIGQUIT), says::nothing, {}},
    {SIGTERM, phase::making, receiver::the_job, ended_by(SIGTERM), says::nothing, {}},
    {SIGTERM, phase::making, receiver::the_run, ended_by(SIGTERM), says::nothing, {}, SIGHUP},
    {SIGPIPE, phase::making, receiver::make, ended_by(SIGPIPE), says::nothing, {}},
    {SIGINT, phase::making, receiver::make, ended_by(SIGINT), says::nothing, {}},
    {SIGTERM, phase::making, receiver::make, "exit 1", says::make_failed, {}},
    {SIGTERM, phase::waiting, receiver::the_run, ended_by(SIGTERM), says::waiting, {}},
    {SIGINT, phase::waiting, receiver::the_job, ended_by(SIGINT), says::waiting, {}},
    {SIGHUP, phase::copying, receiver::the_run, ended_by(SIGHUP), says::nothing, {}},
    {SIGINT, phase::copying, receiver::the_run, ended_by(SIGINT), says::nothing, {}},
    {SIGQUIT, phase::copying, receiver::the_run, ended_by(SIGQUIT), says::nothing, {}},
    {SIGTERM, phase::copying, receiver::the_run, ended_by(SIGTERM), says::nothing, {}},
    {SIGPIPE, phase::copying, receiver::the_run, ended_by(SIGPIPE), says::nothing, {}},
    {SIGALRM, phase::copying, receiver::the_run, ended_by(SIGALRM), says::nothing, {}},
    {SIGXFSZ, phase::copying, receiver::the_run, ended_by(SIGXFSZ), says::nothing, {}},
    {SIGUSR1, phase::copying, receiver::the_run, ended_by(SIGUSR1), says::nothing, {}},
    {SIGUSR2, phase::copying, receiver::the_run, ended_by(SIGUSR2), says::nothing, {}},
    {SIGVTALRM, phase::copying, receiver::the_run, ended_by(SIGVTALRM), says::nothing, {}},
    {SIGPROF, phase::copying, receiver::the_run, ended_by(SIGPROF), says::nothing, {}},
    {SIGINT, phase::copying, receiver::the_job, ended_by(SIGINT), says::nothing, {}},
};

// A row's name as ctest lists it, such as TERM_making_to_the_run, or
// TERM_then_HUP_making_to_the_run.
std::string name_of(const ending_case& c) {
    const char* phases[] = {"making", "waiting", "copying"};
    const char* receivers[] = {"the_run", "the_job", "make"};
    std::string signals = sigabbrev_np(c.signal);
    if (c.then != 0) {
        signals += std::string("_then_") + sigabbrev_np(c.then);
    }
    return signals + "_" + phases[static_cast<int>(c.when)] + "_to_" +
           receivers[static_cast<int>(c.who)];
}

std::string case_name(const testing::TestParamInfo<ending_case>& info) {
    return name_of(info.param);
}

void PrintTo(const ending_case& c, std::ostream* stream) {
    *stream << name_of(c);
}

class SignalTest : public EndingTest, public testing::WithParamInterface<ending_case> {
  protected:
    bool stays(left what) const {
        const std::vector<left>& kept = GetParam().stays;
        return std::find(kept.begin(), kept.end(), what) != kept.end();
    }

    // A make that says who it is and then runs until the test ends it. An
    // ending signal makes it say so, note the signal in `make_heard`, and
    // hold on until `go`; then it says it has ended and ends by that signal
    // itself, as make does. A second signal is handled so within the first.
    void use_make_that_handles_signals() const {
        // The shell's own word on a child that a signal of the job ended
        // is not rtsmith's report.
        std::string script = "exec 2>/dev/null\non_signal() { echo $1 >> '" + at("make_heard") +
                             "'; : > '" + at("make_trapped") + "'; " +
                             bounded_loop("[ ! -e '" + at("go") + "' ]") + "; : > '" +
                             at("make_ended") + "'; trap - $1; kill -$1 $$; }\n";
        for (const char* name : {"HUP", "INT", "QUIT", "TERM", "PIPE", "ALRM", "XFSZ", "USR1",
                                 "USR2", "VTALRM", "PROF"}) {
            script += "trap 'on_signal " + std::string(name) + "' " + name + "\n";
        }
        use_make_script(script + "echo $$ > '" + at("make_pid") + "'\n" + bounded_loop("true"));
    }

    std::string report(says what) const {
        if (what == says::make_failed) {
            return ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n";
        }
        if (what == says::waiting) {
            return "rtsmith: waiting for work directory " + tmp +
                   "/rts4761_ml.lib, in use by another run\n";
        }
        return "";
    }

    pid_t make_pid() const {
        return static_cast<pid_t>(std::strtol(read_file(at("make_pid")).c_str(), nullptr, 10));
    }
};

TEST_P(SignalTest, EndsTheRunAsTheTableSays) {
    const ending_case& c = GetParam();
    std::vector<std::string> arguments = standard_build({"--tmpdir=" + tmp});
    std::vector<std::string> variables = environment();
    std::function<bool(pid_t)> reached;
    int work_lock = -1;
    if (c.when == phase::making) {
        use_make_that_handles_signals();
        reached = [&](pid_t) { return make_pid() > 0; };
    } else if (c.when == phase::waiting) {
        std::string work = tmp + "/rts4761_ml.lib";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        work_lock = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(flock(work_lock, LOCK_EX), 0);
        reached = [](pid_t run) { return waits_for_a_lock(run); };
    } else {
        // The library, make's copy of it, and the temporary of the install.
        USE_SHM(2 * (64ul << 20) + (1ul << 20));
        use_make_copying(std::string(64 << 20, 'n'));
        arguments = standard_build();
        variables = environment_with_tmpdir(shm);
        reached = [&](pid_t) { return copy_under_way(lib); };
    }
    bool make_handles_it = c.when == phase::making && !stays(left::running_make);
    char run_while_make_handles_it = '?';
    launch signalled;
    signalled.within_deadline = true;
    signalled.while_running = [&](pid_t run) {
        ASSERT_TRUE(eventually([&] { return reached(run); }));
        pid_t receiving = c.who == receiver::the_run   ? run
                          : c.who == receiver::the_job ? -run
                                                       : make_pid();
        kill(receiving, c.signal);
        if (make_handles_it) {
            EXPECT_TRUE(eventually(
                [&] { return path_exists(at("make_trapped")) || process_state(run) == 'Z'; }));
            if (c.then != 0) {
                kill(receiving, c.then);
                std::string both =
                    std::string(sigabbrev_np(c.signal)) + "\n" + sigabbrev_np(c.then) + "\n";
                EXPECT_TRUE(eventually([&] { return read_file(at("make_heard")) == both; }))
                    << "make heard " << read_file(at("make_heard"));
            }
            // The run may still be passing the signal on; then it waits.
            eventually([&] {
                run_while_make_handles_it = process_state(run);
                return run_while_make_handles_it != 'R';
            });
            write_file(at("go"), "");
        }
    };
    run_result result = run_tool(arguments, variables, signalled);
    bool make_running = c.when == phase::making && make_pid() > 0 && kill(make_pid(), 0) == 0;
    if (work_lock >= 0) {
        close(work_lock);
    }

    EXPECT_EQ(ending_of(result), c.ending);
    EXPECT_EQ(result.err, report(c.report));
    EXPECT_EQ(files_beside(lib, beside::lock_file).empty(), !stays(left::lock_file));
    EXPECT_EQ(files_beside(lib, beside::temporary).empty(), !stays(left::temporary));
    EXPECT_EQ(make_running, stays(left::running_make));
    EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    if (make_handles_it) {
        EXPECT_EQ(run_while_make_handles_it, 'S') << "the run did not wait for make";
        EXPECT_TRUE(path_exists(at("make_ended")));
        EXPECT_TRUE(path_exists(tmp + "/rts4761_ml.lib/_Makefile.cmd"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalTest, testing::ValuesIn(ENDING_CASES), case_name);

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
    EXPECT_EQ(files_beside(lib), std::vector<std::string>{});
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
        run_result result = run_tool(standard_build(), environment(), careful);
        EXPECT_EQ(result.status, 0) << result.err;
        unsigned long ignored = std::strtoul(read_file(seen).c_str(), nullptr, 16);
        unsigned long interrupts = (1UL << (SIGINT - 1)) | (1UL << (SIGQUIT - 1));
        EXPECT_EQ(ignored & interrupts, c.make_ignores) << read_file(seen);
    }
}

// make starts with no signal blocked, although rtsmith blocks those that it
// passes on while it starts make: a make that kept them blocked would never
// hear them. GNU make and the shell unblock every signal as they start, so
// make here is a program that does not and tells what it started with.
TEST_F(EndingTest, MakeStartsWithNoSignalBlocked) {
    std::string source = scratch + "/make.c";
    std::string seen = scratch + "/blocked";
    write_file(source, "#include <stdio.h>\n#include <string.h>\n"
                       "int main(void) {\n"
                       "    char line[256];\n"
                       "    FILE* status = fopen(\"/proc/self/status\", \"r\");\n"
                       "    FILE* seen = fopen(\"" +
                           seen +
                           "\", \"w\");\n"
                           "    while (fgets(line, sizeof line, status))\n"
                           "        if (strncmp(line, \"SigBlk:\", 7) == 0)\n"
                           "            fputs(line + 7, seen);\n"
                           "    return 2;\n"
                           "}\n");
    fs::remove(bin + "/make");
    run_result compiled =
        run_command({host_program("cc"), "-o", bin + "/make", source}, environment(), scratch);
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    run_result failed = run_tool(standard_build());
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(read_file(seen), "\t0000000000000000\n");
}

// The signal mask that rtsmith's caller chose is the one it runs with: a
// signal that the caller blocks, pending from the start, never reaches it,
// and one that it blocks and that comes while make runs still ends it by that
// signal once make has.
TEST_F(EndingTest, CallersBlockedSignalsStayBlocked) {
    launch blocked;
    blocked.blocked_signals = {SIGPWR, SIGTERM};
    blocked.pending_signals = {SIGPWR};
    run_result built = run_tool(standard_build(), environment(), blocked);
    EXPECT_EQ(ending_of(built), "exit 0");
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    EXPECT_EQ(files_beside(lib), std::vector<std::string>{});

    use_make_script(READ_LIB + std::string(READ_RUN) + "kill -TERM $run\n: > \"$lib\"");
    run_result ended = run_tool(standard_build({"--name=other.lib"}), environment(), blocked);
    EXPECT_EQ(ending_of(ended), "signal " + std::to_string(SIGTERM));
    EXPECT_EQ(ended.err, "");
    EXPECT_FALSE(path_exists(lib + "/other.lib"));
    EXPECT_EQ(files_beside(lib), std::vector<std::string>{});
}

// A build killed in a reused work directory may leave an object cut short
// and newer than everything; the next run does not build on it. After a clean
// end, the next run rebuilds nothing.
TEST_F(EndingTest, KilledBuildInAReusedWorkDirectoryIsNotBuiltOn) {
    std::vector<std::string> arguments = standard_build({"--keep_scratch", "--tmpdir=" + tmp});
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

// What make leaves running goes with the build: it neither holds the runs
// that wait for the library nor outlives the run that started it. It is
// killed outright: a helper that ignores SIGTERM does not hold the run until
// its own end, when it would say so.
TEST_F(EndingTest, WhatMakeLeavesRunningEndsWithTheBuild) {
    std::string gate = scratch + "/gate";
    std::string straggler = scratch + "/straggler";
    std::string helper_ended = scratch + "/helper_ended";
    use_make_script(std::string(READ_LIB) + "echo 'start ' >> '" + record + "'\n" +
                    bounded_loop("[ ! -e '" + gate + "' ]") + "\necho made > \"$lib\"\n( " +
                    bounded_loop("true") + " ) </dev/null >/dev/null 2>&1 &\necho $! > '" +
                    straggler + "'\n(trap '' TERM; /bin/sleep 6; : > '" + helper_ended +
                    "') </dev/null >/dev/null 2>&1 &");
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    write_file(gate, "");
    std::vector<run_result> results = crowd.ended();

    EXPECT_EQ(process_state(std::stoi(read_file(straggler))), '?')
        << "what make left running outlived the run";
    EXPECT_FALSE(path_exists(helper_ended)) << "a helper that ignores SIGTERM held the run";
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting() + installed_by_another());
}

// Without /proc the run cannot find what make's jobs leave running: it ends
// once make has, as its build says, and leaves that running rather than wait
// for its end.
TEST_F(EndingTest, WithoutProcWhatMakeLeavesRunningDoesNotHoldTheRun) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime of this build cannot run without /proc";
#endif
    SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE(scratch);
    std::string gate = scratch + "/gate";
    std::string helper_ended = scratch + "/helper_ended";
    use_make_script(std::string(READ_LIB) + "( " + bounded_loop("[ ! -e '" + gate + "' ]") +
                    "; : > '" + helper_ended + "' ) </dev/null >/dev/null 2>&1 &\n: > \"$lib\"");
    std::vector<std::string> argv = {host_program("unshare"),
                                     "-m",
                                     host_program("sh"),
                                     "-c",
                                     '\'' + host_program("mount") +
                                         "' -t tmpfs none /proc && exec \"$0\" \"$@\"",
                                     RTSMITH_BINARY};
    for (const std::string& argument : standard_build()) {
        argv.push_back(argument);
    }
    launch bounded;
    bounded.within_deadline = true;
    run_result result = run_command(argv, environment(), scratch, bounded);
    bool held = path_exists(helper_ended);
    write_file(gate, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(held) << "the run waited for what make left running";
    EXPECT_TRUE(eventually([&] { return path_exists(helper_ended); }));
}

// Whatever ends a build, with the real GNU make: nothing of it outlives the
// run, and what it leaves is never taken for done.
class RealMakeEndingTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        started = scratch + "/cc_started";
    }

    // A cc whose shell, for divide.c alone, starts a child of its own that
    // waits, after it has written `cut` to the object: make is then
    // mid-object, and its recipe has a grandchild.
    void use_cc_waiting_mid_object(const std::string& cut = "") const {
        use_cc_script("out=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                      "case $out in */divide.o) printf '" +
                      cut + "' > \"$out\"; : > '" + started + "'; ( " + bounded_loop("true") +
                      " );; esac");
    }

    void use_host_cc() const {
        fs::remove(bin + "/cc");
        fs::create_symlink(host_program("cc"), bin + "/cc");
    }

    std::vector<std::string> reused_build() const {
        return standard_build({"--tmpdir=" + tmp});
    }

    std::string started;
};

// make dies of these signals at once, without removing the object it was
// writing. Sent to the whole job mid-object, in a reused work directory, they
// end the run by the signal, and the next run rebuilds every object rather
// than install the one cut short.
TEST_F(RealMakeEndingTest, ObjectCutShortByASignalToTheJobIsNotBuiltOn) {
    for (int signal_number : {SIGALRM, SIGPIPE, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signal_number));
        fs::remove(started);
        use_cc_waiting_mid_object("cut short");
        launch cut;
        cut.while_running = [&](pid_t run) {
            EXPECT_TRUE(eventually([&] { return path_exists(started); }));
            kill(-run, signal_number);
        };
        run_result ended = run_tool(reused_build(), environment(), cut);
        EXPECT_EQ(ended.status, 128 + signal_number) << ended.err;
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));

        use_host_cc();
        run_result next = run_tool(reused_build());
        EXPECT_EQ(next.status, 0) << next.err;
        run_result member =
            run_command({host_program("ar"), "p", lib + "/rts4761_ml.lib", "divide.o"},
                        command_environment(), scratch);
        EXPECT_EQ(member.out.substr(0, 4), "\x7f"
                                           "ELF")
            << "the object cut short was installed";
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// However the run ends while make runs a recipe whose shell has a child of
// its own, nothing of the build is left once the run has ended: a signal to
// the run alone ends the build first, and a run killed outright has it ended
// a moment later. A job waiting for the library then builds it.
TEST_F(RealMakeEndingTest, NothingOfTheBuildOutlivesTheRun) {
    const struct {
        const char* what;
        int signal_number;
        bool to_the_job;
    } cases[] = {
        {"SIGTERM to the run", SIGTERM, false},
        {"SIGALRM to the run", SIGALRM, false},
        {"SIGKILL to the run", SIGKILL, false},
        {"SIGKILL to the job", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(started);
        use_cc_waiting_mid_object();
        pid_t group = 0;
        launch ended;
        ended.while_running = [&](pid_t run) {
            group = run;
            EXPECT_TRUE(eventually([&] { return path_exists(started); }));
            kill(c.to_the_job ? -run : run, c.signal_number);
        };
        run_result result = run_tool(standard_build(), environment(), ended);
        EXPECT_EQ(result.status, 128 + c.signal_number) << result.err;
        if (c.signal_number == SIGKILL) {
            EXPECT_TRUE(eventually([&] { return processes_in_group(group).empty(); }));
        }
        EXPECT_EQ(processes_in_group(group), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

// Ctrl-\ at the terminal reaches the whole job, and GNU make exits with
// status 1 on it: the run still ends by SIGQUIT, and leaves no report that
// would fail the run that waits for the library, which then builds it.
TEST_F(RealMakeEndingTest, QuitToTheJobEndsTheRunAndFailsNoWaiter) {
    std::string first = scratch + "/first";
    use_cc_script("if [ ! -e '" + first + "' ]; then : > '" + first + "'; : > '" + started +
                  "'; ( " + bounded_loop("true") + " ); fi");
    run_result waiter;
    std::thread waiting;
    launch quit;
    quit.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return path_exists(started); }));
        waiting = std::thread([&] { waiter = run_tool(standard_build()); });
        EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
        kill(-run, SIGQUIT);
    };
    run_result quitted = run_tool(standard_build(), environment(), quit);
    waiting.join();
    EXPECT_EQ(quitted.status, 128 + SIGQUIT) << quitted.err;
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_EQ(waiter.err, waiting_notice(lib + "/rts4761_ml.lib"));
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

// The one child of `parent`, such as the keeper of a run while make runs.
pid_t only_child_of(pid_t parent) {
    for (const listed_process& process : listed_processes()) {
        if (process.parent == parent) {
            return process.pid;
        }
    }
    return 0;
}

// The names, sizes and times of what `directory` holds, one line each.
std::string snapshot_of(const std::string& directory) {
    std::string seen;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        struct stat status;
        if (lstat(entry.path().c_str(), &status) == 0) {
            seen += entry.path().string() + " " + std::to_string(status.st_size) + " " +
                    std::to_string(status.st_mtim.tv_sec) + "." +
                    std::to_string(status.st_mtim.tv_nsec) + "\n";
        }
    }
    return seen;
}

// The build never outlives its keeper. Killed alone, or ended by a signal
// that did not come through the run, the keeper takes make and the recipe's
// grandchild with it: the run fails without leaving its report, and the run
// that waited builds. Stopped alone, the keeper is let go on, and the run
// installs what make built.
TEST_F(RealMakeEndingTest, BuildNeverOutlivesItsKeeper) {
    const struct {
        const char* what;
        int signal_number;
        bool holder_installs;
    } cases[] = {
        {"SIGKILL to the keeper", SIGKILL, false},
        {"SIGTERM to the keeper", SIGTERM, false},
        {"SIGSTOP to the keeper", SIGSTOP, true},
    };
    std::string first = scratch + "/first";
    std::string gate = scratch + "/gate";
    std::string work = tmp + "/rts4761_ml.lib";
    // The first object's recipe waits in a child of its shell until the gate
    // opens.
    std::string first_waits_for_gate = "if [ ! -e '" + first + "' ]; then : > '" + first +
                                       "'; : > '" + started + "'; ( " +
                                       bounded_loop("[ ! -e '" + gate + "' ]") + " ); fi";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& file : {first, gate, started, lib + "/rts4761_ml.lib"}) {
            fs::remove(file);
        }
        use_cc_script(first_waits_for_gate);
        run_result waiter;
        std::thread waiting;
        pid_t group = 0;
        launch lost;
        lost.while_running = [&](pid_t run) {
            group = run;
            EXPECT_TRUE(eventually([&] { return path_exists(started); }));
            waiting = std::thread([&] { waiter = run_tool(standard_build()); });
            EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
            pid_t keeper = only_child_of(run);
            ASSERT_GT(keeper, 0);
            kill(keeper, c.signal_number);
            if (c.signal_number == SIGSTOP) {
                EXPECT_TRUE(eventually([&] { return process_state(keeper) == 'T'; }));
                write_file(gate, "");
            }
        };
        run_result holder = run_tool(standard_build({"--tmpdir=" + tmp}), environment(), lost);
        std::vector<std::string> alive = processes_in_group(group);
        std::string left = snapshot_of(work);
        write_file(gate, "");
        waiting.join();

        EXPECT_EQ(alive, std::vector<std::string>{});
        EXPECT_EQ(snapshot_of(work), left) << "something wrote into the work directory";
        EXPECT_EQ(waiter.status, 0) << waiter.err;
        EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
        if (c.holder_installs) {
            EXPECT_EQ(holder.status, 0) << holder.err;
            EXPECT_EQ(waiter.err, waiting_notice(lib + "/rts4761_ml.lib") +
                                      installed_notice(lib + "/rts4761_ml.lib"));
        } else {
            EXPECT_EQ(ending_of(holder), "exit 1");
            // make may say that it was terminated.
            std::string report = ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n";
            EXPECT_EQ(
                holder.err.substr(holder.err.size() - std::min(holder.err.size(), report.size())),
                report);
            EXPECT_EQ(waiter.err, waiting_notice(lib + "/rts4761_ml.lib"));
        }
    }
}

// Killed both, the run and its keeper leave nobody to pass a signal on to
// make or to end its jobs: make hears SIGTERM as its keeper goes, and ends
// them itself.
TEST_F(RealMakeEndingTest, MakeEndsWhenTheRunAndItsKeeperAreBothKilled) {
    std::string gate = scratch + "/gate";
    use_cc_script(": > '" + started + "'; " + bounded_loop("[ ! -e '" + gate + "' ]"));
    pid_t make = 0;
    launch killed;
    killed.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return path_exists(started); }));
        pid_t keeper = only_child_of(run);
        ASSERT_GT(keeper, 0);
        make = only_child_of(keeper);
        ASSERT_GT(make, 0);
        // Stopped first, the run cannot end what its killed keeper leaves.
        kill(run, SIGSTOP);
        EXPECT_TRUE(eventually([&] { return process_state(run) == 'T'; }));
        kill(keeper, SIGKILL);
        kill(run, SIGKILL);
    };
    run_result result = run_tool(standard_build(), environment(), killed);
    EXPECT_EQ(ending_of(result), "signal " + std::to_string(SIGKILL));
    ASSERT_GT(make, 0);
    EXPECT_TRUE(eventually([&] {
        char state = process_state(make);
        return state == '?' || state == 'Z';
    })) << "make outlived its keeper";
    write_file(gate, "");
}

// Whether `path` is a core file: an ELF file of that type.
bool is_core_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header = {};
    return file.read(reinterpret_cast<char*>(&header), sizeof header) &&
           std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_type == ET_CORE;
}

// The core files in `directory` and below, whatever their names.
std::vector<std::string> cores_in(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file() && is_core_file(entry.path().string())) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Why a process of the tests cannot leave a core in its working directory,
// where one would be found, or the empty text.
std::string why_no_core_in_the_working_directory() {
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_max == 0) {
        return "the tests may dump no core: their hard limit of core files is 0";
    }
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
        return "cores do not go to the working directory: core_pattern is " + pattern;
    }
    return "";
}

// A make that dies of a signal that dumps core leaves no core of ours: not of
// the keeper, which ends as make did, nor of the run, in the library's source
// directory or anywhere else, however large a core each may dump. make
// itself dumps none here, so that any core found is ours.
TEST_F(EndingTest, MakeThatDiesOfASegfaultLeavesNoCoreOfOurs) {
    if (std::string why = why_no_core_in_the_working_directory(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    use_make_script("ulimit -c 0\nkill -SEGV $$");
    launch with_cores;
    with_cores.dumps_cores = true;
    run_result result = run_tool(standard_build(), environment(), with_cores);
    EXPECT_EQ(ending_of(result), "exit 1");
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    EXPECT_EQ(cores_in(scratch), std::vector<std::string>{});
}

// As the first process of a PID namespace, which drops every signal that it
// has no handler for, a run that waits for another's lock, or for its work
// directory, still ends by SIGTERM from outside, with the status a shell
// shows for it.
TEST_F(EndingTest, FirstProcessOfAPidNamespaceEndsBySigterm) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, for a PID namespace";
    }
    SKIP_UNLESS_HOST_HAS("unshare");
    run_result probe =
        run_command({host_program("unshare"), "--pid", "--fork", "--mount-proc", "true"},
                    command_environment(), scratch);
    if (probe.status != 0) {
        GTEST_SKIP() << "no PID namespace: " << probe.err;
    }
    std::string work = tmp + "/rts4761_ml.lib";
    const struct {
        const char* what;
        std::string held;
    } cases[] = {
        {"the destination's lock", leave_stale_lock_file()},
        {"the work directory's lock", work},
    };
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int held = open(c.held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        std::vector<std::string> argv = {host_program("unshare"), "--pid", "--fork", "--mount-proc",
                                         RTSMITH_BINARY};
        for (const std::string& argument : standard_build({"--tmpdir=" + tmp})) {
            argv.push_back(argument);
        }
        launch ended;
        ended.within_deadline = true;
        ended.while_running = [&](pid_t unshare) {
            pid_t run = 0;
            EXPECT_TRUE(eventually([&] {
                run = only_child_of(unshare);
                return run > 0 && waits_for_a_lock(run);
            }));
            kill(run, SIGTERM);
            EXPECT_TRUE(eventually([&] { return process_state(run) == '?'; }));
            close(held);
        };
        run_result result = run_command(argv, environment(), scratch, ended);
        EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

// A fork that fails is reported as that, not as make's failure, and leaves
// no report: the run that waited builds.
TEST_F(EndingTest, FailedForkIsReportedAndFailsNoWaiter) {
    std::string work = tmp + "/rts4761_ml.lib";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    int held = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    run_result holder;
    std::thread holding([&] {
        launch no_fork;
        no_fork.failing = {__NR_clone, EAGAIN};
        // The leak checker of a sanitizer build needs a clone of its own.
        holder = run_tool(standard_build({"--tmpdir=" + tmp}),
                          environment({"ASAN_OPTIONS=detect_leaks=0"}), no_fork);
    });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(tmp) == 1; }));
    run_result waiter;
    std::thread waiting([&] { waiter = run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    close(held);
    holding.join();
    waiting.join();
    EXPECT_EQ(holder.status, 1);
    EXPECT_EQ(holder.err, "rtsmith: waiting for work directory " + work +
                              ", in use by another run\n>> ERROR: rtsmith: fork error on " + bin +
                              "/make: Resource temporarily unavailable\n");
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_EQ(waiter.err, waiting_notice(lib + "/rts4761_ml.lib"));
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

} // namespace
