/*
 * Checks how a command line ends up in the settings globals. Each case hands its arguments to a
 * helper that parses them in a child process and prints the settings as one line, which the test
 * compares as a whole. The globals change only in the child, so no case sees values left by an
 * earlier one, and a setting that changes unasked shows up as well.
 */
#include "driver/options.h"

#include "driver/settings.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Parses in a child and prints the settings that matter here.
run_result parsed(std::vector<std::string> arguments) {
    return run_in_child([&] {
        std::vector<char*> argv = {const_cast<char*>("rtsmith")};
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        // The parser gets the usual main() layout: a null pointer ends the array, and the count
        // passed below leaves it out.
        argv.push_back(nullptr);
        process_args(static_cast<int>(argv.size() - 1), argv.data());
        auto digit = [](bool flag) { return flag ? 1 : 0; };
        printf("pattern=%s options=%s name=%s gmake=[%s] parallel=%d tmpdir=[%s] user=%d "
               "quiet=%d verbose=%d dryrun=%d all=%d keep=%d",
               pattern.c_str(), options.c_str(), name.c_str(), gmake.c_str(), parallel,
               tmpdir.c_str(), digit(user_defined_tmpdir), digit(quiet), digit(verbose),
               digit(dryrun), digit(all), digit(keep_scratch_dir));
    });
}

TEST(ProcessArgs, StoresValuesAsGiven) {
    // The second --pattern wins, stray.lib changes no setting, and " 12x" reads as 12.
    EXPECT_EQ(parsed({"--pattern=a.lib", "--pattern", "b.lib", "--options", "-g", "stray.lib",
                      "--name=", "--gmake=", "--parallel= 12x", "--tmpdir=", "-qv", "--dry",
                      "--all", "--keep"})
                  .out,
              "pattern=b.lib options=-g name= gmake=[] parallel=12 tmpdir=[] user=1 quiet=1 "
              "verbose=1 dryrun=1 all=1 keep=1");
    EXPECT_EQ(parsed({"--parallel=abc"}).out,
              "pattern= options= name= gmake=[gmake] parallel=0 tmpdir=[] user=0 quiet=0 "
              "verbose=0 dryrun=0 all=0 keep=0");
    // Taken as 32 bits, without a range check.
    EXPECT_EQ(parsed({"--parallel=+4294967297"}).out,
              "pattern= options= name= gmake=[gmake] parallel=1 tmpdir=[] user=0 quiet=0 "
              "verbose=0 dryrun=0 all=0 keep=0");
    // A bare -- ends the options, so pattern stays empty.
    EXPECT_EQ(parsed({"--", "--pattern=x.lib"}).out,
              "pattern= options= name= gmake=[gmake] parallel=0 tmpdir=[] user=0 quiet=0 "
              "verbose=0 dryrun=0 all=0 keep=0");
}

} // namespace
