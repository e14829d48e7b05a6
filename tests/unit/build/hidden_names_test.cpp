#include "build/hidden_names.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The sweep of abandoned install temporaries removes what this answers yes
// to: a name of another of a run's files, or of the user's, must stay.
TEST(HiddenNames, AnInstallTemporaryIsTheTemplateFilledWithLettersAndDigits) {
    const std::string made = ".rtsmith-aZ09xq";
    ASSERT_EQ(made.size(), install_temporary_template().size());
    EXPECT_TRUE(is_install_temporary_name(made));
    for (const std::string& other :
         {lock_file_name("libc.a"), in_use_mark_name(), std::string(".rtsmith-aZ09x"),
          std::string(".rtsmith-aZ09xqr"), std::string(".rtsmith-aZ.9xq"),
          std::string("_rtsmith-aZ09xq"), std::string(".rtsmitH-aZ09xq")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(is_install_temporary_name(other));
    }
}

TEST(HiddenNames, EachNameIsTheSharedPrefixAndItsOwnPart) {
    EXPECT_EQ(install_temporary_template(), ".rtsmith-XXXXXX");
    EXPECT_EQ(in_use_mark_name(), ".rtsmith-building");
    std::string lock = lock_file_name("libc.a");
    EXPECT_EQ(lock.size(), 9 + 16 + 5);
    EXPECT_EQ(lock.substr(0, 9), ".rtsmith-");
    EXPECT_EQ(lock.substr(25), ".lock");
    EXPECT_EQ(lock_file_name(std::string(300, 'a')).size(), lock.size());
}

} // namespace
