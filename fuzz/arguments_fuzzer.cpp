// Fuzzes the command line: each input is an argument vector (words separated
// by NUL bytes) for a child process that parses and validates it. The child
// may end with status 0 or 1, never with a signal or a sanitizer report.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string child_program;

} // namespace

// libFuzzer's own signature, whose count it may change.
extern "C" int LLVMFuzzerInitialize(int* argc, // NOLINT(readability-non-const-parameter)
                                    char*** argv) {
    // The child lies beside the fuzzer.
    std::string self = (*argv)[0];
    (void)argc;
    child_program = self.substr(0, self.rfind('/') + 1) + "arguments_fuzzer_child";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"rtsmith"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 40; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char* environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                           const_cast<char*>("TMPDIR=/tmp"), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // The words go to the child's parser as they are; the program path is ours.
    argv[0] = child_program.data();
    int error_number =
        posix_spawn(&child, child_program.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (error_number != 0) {
        abort();
    }
    int status = 0;
    // Only a signal may interrupt the wait; any other failure (ECHILD) would
    // repeat forever, and means the harness lost its child.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            abort();
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        abort();
    }
    return 0;
}
