// A fixture that gives each test an empty directory of its own, removed afterwards, with
// plain reads and writes of its files (they take no lock, as other programs do not).
#ifndef MOX_TESTS_RTL_TEMP_DIR_TEST_UTIL_H
#define MOX_TESTS_RTL_TEMP_DIR_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mox/rtl.h"

namespace rtltest {

struct TempDirTest : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/mox-rtl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    mox::UnicodeString U(const std::string& name) const { return mox::Utf8ToUnicode((dir / name).string()); }
    void Put(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string Get(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace rtltest

#endif  // MOX_TESTS_RTL_TEMP_DIR_TEST_UTIL_H
