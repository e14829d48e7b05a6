#pragma once

#include "support/host.h"
#include "support/process.h"
#include "support/scratch.h"

#include "catalogue/catalogue.h"

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A test of the real binary. `bin` holds links to the host programs a build
// needs and is the whole PATH; `lib` is a compiler library directory with an
// index library and the fixture sources in `lib/src`; TMPDIR is `tmp`.
class ToolTest : public ScratchTest {
  protected:
    void SetUp() override;
    // Lays out `lib` anew: the index library and the fixture sources.
    void lay_out_library_directory() const;
    // PATH is `bin`, HOME the scratch directory and TMPDIR `tmp`, in the C
    // locale, then `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // The same with another scratch root in TMPDIR, or without TMPDIR for
    // std::nullopt.
    std::vector<std::string>
    environment_with_tmpdir(const std::optional<std::string>& root,
                            const std::vector<std::string>& extra = {}) const;
    // Replaces `program` in `bin` by a shell script with this body.
    void replace_program(const std::string& program, const std::string& script) const;
    // Replaces make in `bin` by a shell script with this body.
    void use_make_script(const std::string& script) const;
    // Writes `content` to a new library in `shm` and replaces make by a
    // stand-in that copies it to the library it is asked for.
    void use_make_copying(const std::string& content) const;
    // Replaces cc in `bin` by a shell script that runs `script` and then the
    // host cc with the same arguments.
    void use_cc_script(const std::string& script) const;
    // The arguments of the standard build of rts4761_ml.lib into `lib`, then
    // `more`.
    std::vector<std::string> standard_build(const std::vector<std::string>& more = {}) const;
    // The same for `library`.
    std::vector<std::string> build_of(const std::string& library,
                                      const std::vector<std::string>& more = {}) const;
    // The first line the standard build echoes.
    std::string standard_building_line() const;
    run_result run_tool(const std::vector<std::string>& arguments) const;
    run_result run_tool(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment_variables,
                        const launch& how = {}) const;
    // Leaves at the lock file's name of rts4761_ml.lib what a run that was
    // killed while make ran leaves there, once the build it started has
    // ended too, and answers its path. make is the host's again afterwards.
    std::string leave_stale_lock_file() const;
    // Puts the host's make back in `bin`.
    void use_host_make() const;
    // make's command line as a build echoes it, with the command file in the
    // work directory `work`, and with --quiet for `quiet_flag`.
    std::string make_line(const std::string& work, const std::string& jobs = "1",
                          bool quiet_flag = false) const;
    // The lines a build echoes after its "Building" line: from the "mkdir"
    // of the work directory `work`, through `make_command`, to the install
    // line of `library` into `destination` (by default `library` in `lib`).
    std::string echoed_steps(const std::string& work, const std::string& library,
                             const std::string& make_command,
                             const std::string& destination = "") const;
    std::string bin;
    std::string lib;
    std::string index;
    std::string tmp;
};

// Runs whose make stand-ins record each run in `record` and hold on until
// `go` exists, so that the test decides when a build ends.
class GatedMakeTest : public ToolTest {
  protected:
    void SetUp() override;
    // A make stand-in that runs `first_run` when it is the first make of the
    // test, records "start LIBRARY PID", waits for `go`, runs `ending` (with
    // $lib the library it is asked for) and records "end LIBRARY PID".
    void use_gated_make(const std::string& ending = MAKES_THE_LIBRARY,
                        const std::string& first_run = "") const;
    // What the make stand-ins recorded, one line a start or end.
    std::vector<std::string> recorded() const;
    // The lines of `recorded()` that begin with `prefix`.
    std::vector<std::string> recorded_starting(const std::string& prefix) const;
    // How many make runs have started.
    int make_runs() const;
    // Lets the make stand-ins go on past `gate` (by default `go`) once
    // `condition` holds, or after a while when it never does, so that the
    // runs end either way.
    void release_when(const std::function<bool()>& condition, const std::string& gate = "") const;
    // The notices of a run that waits for the build of `library` in `lib`,
    // and of one that takes its install.
    std::string waiting(const std::string& library = "rts4761_ml.lib") const;
    std::string installed_by_another(const std::string& library = "rts4761_ml.lib") const;
    // The ending of a gated make that makes the library and names itself in
    // it.
    static const char MAKES_THE_LIBRARY[];
    std::string record;
    std::string go;
};

// The process that recorded `line` (recorded()), its last word.
std::string pid_of(const std::string& line);

// Runs at once, each in a thread of its own, as the link steps of a parallel
// build start them, and what they left once they have ended.
class Crowd {
  public:
    void start(const std::function<run_result()>& run);
    // Waits for every run started so far; their results in the order they
    // started.
    std::vector<run_result> ended();
    ~Crowd();

  private:
    // A list keeps every slot where it is as others come.
    std::list<run_result> results;
    std::vector<std::thread> threads;
};

// Starts every run at once, runs `meanwhile` in this thread, and returns
// what the runs left once all have ended.
std::vector<run_result> at_once(const std::vector<std::function<run_result()>>& runs,
                                const std::function<void()>& meanwhile);

// Which of the files that rtsmith keeps beside a library while it runs.
enum class beside { lock_file, temporary };

// The names of the files of `kind` in `directory`, sorted. The names are
// written out here: a lock file is ".rtsmith-", 16 hex digits and ".lock";
// a temporary ".rtsmith-" and six letters or digits.
std::vector<std::string> files_beside(const std::string& directory, beside kind);

// The path of the lock file in `directory`, as while a run holds it; the
// empty text when there is none.
std::string lock_file_in(const std::string& directory);

// Both kinds at once, all that a run may leave beside the library.
std::vector<std::string> files_beside(const std::string& directory);

// Whether a copy into `directory` is under way: a temporary that holds data,
// which the empty probe of a writable directory never does.
bool copy_under_way(const std::string& directory);

// The start of a make stand-in (use_make_script) that sets $lib to the
// library path make is asked for, from the command file on its command line.
inline const char READ_LIB[] =
    "for a in \"$@\"; do case $a in CMD_FILE=*) cmd=${a#CMD_FILE=};; esac; "
    "done\nlib=$(sed -n 's/^LIB=//p' \"$cmd\")\n";

// "Building DESTINATION from pattern PATTERN\n", the first line a build echoes.
std::string building_line(const std::string& destination, const std::string& pattern);

// A way in which make fails to build rts4761_ml.lib: the make stand-in's
// script, and the reason rtsmith's report gives after ">> ERROR: rtsmith: ".
struct failed_make {
    const char* make;
    std::string reason;
};

// Both ways, with `work` the work directory: make fails, or it succeeds
// without making the library.
std::vector<failed_make> failed_makes(const std::string& work);

// "rtsmith: waiting for LIBRARY, being built by another run\n", the notice
// of a run that waits for another run's build of `library`.
std::string waiting_notice(const std::string& library);

// "rtsmith: LIBRARY was installed by another run\n", the notice of a run
// that takes another run's fresh install of `library`.
std::string installed_notice(const std::string& library);

// The work directory that a verbose run printed ("Work directory : %s\n").
std::string printed_work_directory(const run_result& verbose_run);

// The object tree below a work directory's "OBJ", in the order it is made,
// written out in the tests rather than taken from the program, so that a
// wrong entry or order in the program's table shows.
std::vector<std::string> object_tree();

// The members of rts4761_ml.lib as the fixture sources build it.
inline const char ML_MEMBERS[] = "common.o\ndivide.o\nlarge.o\n";

// The file names of the catalogue's ten standard libraries, in the order
// they are listed and built.
extern const std::array<const char*, LIBRARY_COUNT> STANDARD_LIBRARIES;

// What --list_libraries prints: each of those names and a space, then a
// newline.
std::string library_listing();

// Returns once what `path` names was changed longer ago than the moment in
// which a run takes a library it finds for another run's fresh install, so
// that a run meets it as an older library; fails the test when that takes
// unduly long.
void let_age_past_a_fresh_install(const std::string& path);

// Returns once what `path` names was changed at least `age` ago; fails the
// test when that takes unduly long.
void let_age_past(const std::string& path, std::chrono::milliseconds age);

// Each standard library's predicates in its row's order, written out here
// rather than taken from the program's catalogue, so that a wrong row there
// shows.
const std::map<std::string, std::vector<std::string>>& standard_predicates();

// The archive members of `library`, one name a line, as `ar t` lists them.
std::string archive_members(const std::string& library);

// The lines of /proc/locks of the processes blocked for a lock: those with
// "->" before "FLOCK".
std::vector<std::string> lock_waits();

// The number of runs blocked on a lock of a file in `directory`, as the
// kernel lists them: those blocked for a lock have "->" before "FLOCK", and
// name the file as device:inode. Only the inode is compared, as a layered
// file system shows another device than the one that holds the lock.
int runs_waiting_in(const std::string& directory);

// A process as /proc/PID/stat shows it: after its command, which ends with
// the last ")", its state, parent and process group.
struct listed_process {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::string state;
    // The pid and the command, as a failure shows them.
    std::string name;
};

// Process `pid` as the kernel lists it; false when it is gone.
bool read_process(pid_t pid, listed_process& process);

// The state of process `pid` as the kernel shows it ('R', 'S', 'Z', ...),
// or '?' when it is gone.
char process_state(pid_t pid);

// Why `scratch` cannot run a command in a private mount namespace of its own
// (which needs root, unshare and mount), or the empty text.
std::string why_no_private_mount_namespace(const std::string& scratch);

// Skips the running test unless it may run commands in a private mount
// namespace, there seeing files of its own at places such as /etc.
#define SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE(scratch)                                               \
    if (std::string why = why_no_private_mount_namespace(scratch); !why.empty()) {                 \
        GTEST_SKIP() << why;                                                                       \
    }
