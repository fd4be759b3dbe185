#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/api/doscalls.h"

namespace {

using namespace kernel_test;

TEST(DosScanEnv, WritableValueReachesChild) {
    temp_dir dir;
    ASSERT_EQ(setenv("SESSION", "12", 1), 0);
    char* value = nullptr;
    ASSERT_EQ(DosScanEnv("SESSION", &value), NO_ERROR);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "12");
    value[0] = '3';
    EXPECT_STREQ(std::getenv("SESSION"), "32");

    const std::string out = dir / "out";
    const std::string args = std::string("sh") + '\0' + "-c 'printf %s \"$SESSION\" > " + out + "'" + '\0' + '\0';
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, args.c_str(), nullptr, &res, "/bin/sh"), NO_ERROR);
    EXPECT_EQ(res.codeResult, 0);
    EXPECT_EQ(Read_File(out), "32");
}

TEST(DosScanEnv, MatchesWholeNameOnly) {
    ASSERT_EQ(setenv("KORU_SCAN_LONGER", "x", 1), 0);
    unsetenv("KORU_SCAN");
    char* value = nullptr;
    EXPECT_NE(DosScanEnv("KORU_SCAN", &value), NO_ERROR);
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(DosScanEnv("KORU_SCAN_LONGER=x", &value), NO_ERROR);
    EXPECT_NE(DosScanEnv("", &value), NO_ERROR);
}

TEST(DosScanEnv, EmptyValueIsItsTerminator) {
    ASSERT_EQ(setenv("KORU_SCAN_EMPTY", "", 1), 0);
    char* value = nullptr;
    ASSERT_EQ(DosScanEnv("KORU_SCAN_EMPTY", &value), NO_ERROR);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, '\0');
}

}  // namespace
