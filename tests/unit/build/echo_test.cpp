#include "build/echo.h"

#include "driver/settings.h"
#include "process/report.h"
#include "support/process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every message that arrived on `fd`, once its writers are gone.
std::vector<std::string> messages(int fd) {
    std::vector<std::string> received;
    std::string buffer(1 << 16, '\0');
    ssize_t got = 0;
    while ((got = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        received.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    return received;
}

// Runs that share a stream must never mix within a line. A sequenced-packet
// socket keeps each write a message of its own, so the writes can be seen:
// one per line and stream, also for a line longer than stdio's buffer, and
// after what was printed before it.
TEST(EchoCommand, WritesEachLineInOneWriteToEachStream) {
    int out[2];
    int log[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, log), 0);
    std::string long_path = "/" + std::string(9000, 'p');
    run_result result = run_in_child([&] {
        dup2(out[1], STDOUT_FILENO);
        logfile = fdopen(log[1], "w");
        dryrun = true;
        printf("printed before\n");
        echo_command({"mkdir ", "/w", "\n"});
        echo_command({"cd ", long_path, "\n"});
        echo_command({"cp ", "/a", " ", "/b", "\n"});
        check_standard_output_or_die();
    });
    close(out[1]);
    close(log[1]);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = {"mkdir /w\n", "cd " + long_path + "\n", "cp /a /b\n"};
    EXPECT_EQ(messages(log[0]), lines);
    lines.insert(lines.begin(), "printed before\n");
    EXPECT_EQ(messages(out[0]), lines);
    close(out[0]);
    close(log[0]);
}

} // namespace
