// The count folder's listing: the newest files of a folder of any size, newest first.
#include "caster/stats/FolderListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FolderListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-listing-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void Write(const std::string& name, size_t bytes = 0) {
        std::ofstream(m_dir / name, std::ios::binary) << std::string(bytes, 'x');
    }
    static std::vector<std::string> Names(const std::vector<ListedFile>& files) {
        std::vector<std::string> out;
        for (const ListedFile& f : files)
            out.push_back(f.m_strName);
        return out;
    }
    static bool Any(const std::string&) { return true; }

    fs::path m_dir;
};

// Hourly count files in an order unrelated to their names (as a directory hands them out):
// the newest are listed however many older ones there are, and only they are kept.
TEST_F(FolderListingTest, NewestFilesOfALargeFolderComeFirst) {
    std::vector<std::string> names;
    for (int day = 1; day <= 28; ++day)
        for (int hour = 0; hour < 24; ++hour) {
            char name[32];
            snprintf(name, sizeof name, "2601%02d_%02d0000.txt", day, hour);
            names.push_back(name);
        }
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const std::string& n : shuffled)
        Write(n);
    Write("totalpas.txt", 5); // a greater name that the filter leaves out

    auto plainCount = [](const std::string& n) { return n.size() == 17 && n[0] == '2'; };
    const std::vector<ListedFile> files = ListNewestFiles(m_dir.string(), 100, plainCount);
    std::vector<std::string> newest(names.rbegin(), names.rbegin() + 100);
    EXPECT_EQ(Names(files), newest);
    EXPECT_EQ(files.front().m_strName, "260128_230000.txt");

    EXPECT_EQ(ListNewestFiles(m_dir.string(), 10000, plainCount).size(), names.size())
        << "a limit above the count";
}

TEST_F(FolderListingTest, OnlyRegularFilesWithSizeAndTime) {
    Write("a.txt", 3);
    Write("c.txt", 7);
    fs::create_directory(m_dir / "d.txt");
    fs::create_symlink(m_dir / "a.txt", m_dir / "e.txt");
    fs::create_symlink("/nonexistent", m_dir / "f.txt");
    const std::vector<ListedFile> files = ListNewestFiles(m_dir.string(), 10, Any);
    ASSERT_EQ(Names(files), (std::vector<std::string>{"c.txt", "a.txt"}));
    EXPECT_EQ(files[0].m_nSize, 7);
    EXPECT_EQ(files[1].m_nSize, 3);
    EXPECT_NEAR(double(files[0].m_nMtime), double(time(nullptr)), 600.0);

    EXPECT_TRUE(ListNewestFiles((m_dir / "missing").string(), 10, Any).empty());
    EXPECT_TRUE(ListNewestFiles(m_dir.string(), 0, Any).empty());
}

} // namespace
