// A temporary home directory for runtime and library tests, removed afterwards.
#ifndef CORVANE_TESTS_LOGGING_NTRT_FIXTURE_H
#define CORVANE_TESTS_LOGGING_NTRT_FIXTURE_H

#include "logging/runtime/ntrt.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

// Each test gets a fresh directory from mkdtemp, and nt_set_home makes it the base for rooted
// runtime paths. The directory is deleted after the test.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-logging-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        ASSERT_EQ(nt_set_home(home_.c_str()), 0);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if the removal fails.
        std::filesystem::remove_all(home_, ec);
    }
    // A file under the home directory, by its real path.
    std::string real(const std::string& name) const { return home_ + "/" + name; }
    void write_file(const std::string& name, const std::string& content) const {
        // Parent directories are created so that nested names such as full/a can be written.
        std::filesystem::create_directories(std::filesystem::path(real(name)).parent_path());
        std::ofstream(real(name), std::ios::binary) << content;
    }
    // A missing file reads back as an empty string, which tests use to check that nothing was
    // created.
    std::string read_file(const std::string& name) const {
        std::ifstream in(real(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string home_;
};

#endif
