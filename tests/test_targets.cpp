/*
 * Checks the suffix comparison and the building of target paths from the global token_path, which
 * each path test sets for itself before it calls in.
 */
#include "store.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

struct endswith_case {
    const char *text;
    const char *suffix;
    bool want;
};

// An empty suffix matches any text, even an empty one, while a null on either side gives false.
constexpr endswith_case ENDSWITH_CASES[] = {
    {"alpha.target", ".target", true},
    {".target", ".target", true},
    {"target", ".target", false}, // shorter than the suffix
    {"alpha.targe", ".target", false},
    {"alpha.target~", ".target", false},
    {"alpha.TARGET", ".target", false}, // byte for byte
    {"abc", "", true},
    {"", "", true},
    {"", "x", false},
    {nullptr, ".target", false},
    {"alpha.target", nullptr, false},
    {nullptr, nullptr, false},
};

TEST(StringEndswith, ComparesTheLastBytes) {
    for (const auto &c : ENDSWITH_CASES)
        EXPECT_EQ(string_endswith(c.text, c.suffix), c.want)
            << (c.text ? c.text : "(null)") << " / " << (c.suffix ? c.suffix : "(null)");
}

TEST(GetTargPath, JoinsTokenPathNameAndSuffixUnchanged) {
    // The trailing slash is deliberate input: the expected path has a double slash and keeps the
    // "..", so the parts are joined without tidying.
    token_path = "/srv/tok/";
    char *path = nullptr;
    ASSERT_EQ(get_targ_path("a b/../c", &path), 0);
    EXPECT_EQ(std::string(path), "/srv/tok//targets/a b/../c.target");
    // The path is handed over to the caller, who frees it.
    free(path);
}

TEST(GetTargetsDirPath, IsTheDirectoryOfEveryTargetPath) {
    token_path = "/srv/tok";
    char *directory = nullptr;
    char *path = nullptr;
    ASSERT_EQ(get_targets_dir_path(&directory), 0);
    ASSERT_EQ(get_targ_path("alpha", &path), 0);
    EXPECT_EQ(std::string(directory), "/srv/tok/targets");
    // Built from the directory just returned, so the two functions cannot drift apart unnoticed.
    EXPECT_EQ(std::string(path), std::string(directory) + "/alpha" + std::string(TARGET_SUFFIX));
    free(directory);
    free(path);
}

} // namespace
