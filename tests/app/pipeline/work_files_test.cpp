// The work folder and the parse job's temporary demo copies in it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/pipeline/work_files.h"
#include "platform/crypto.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the system's temporary directory and checks who may read
// work folders and which demo copies get cleaned up. Tests go through the real file system: they
// create folders and files, call the functions, then look at modes and existence. The folder is
// removed afterwards.
class WorkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-work-" + crypto::Token().substr(0, 12));
    ASSERT_TRUE(fs::create_directory(root_));
    // Set explicitly because the process umask decides the mode of a new folder, and the tests
    // compare against 0755.
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root_); }
  // Keeps the permission bits without the file type; a path that cannot be read gives 0.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path root_;
};

TEST_F(WorkFilesTest, MissingFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  fs::path work = root_ / "a" / "b";
  ASSERT_TRUE(EnsureWorkDir(work.string()).ok());
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(work), 0700u);
  EXPECT_EQ(Mode(root_), 0755u) << "a shared folder such as /tmp is not ours to change";
  DemoCopy copy;
  ASSERT_TRUE(copy.Create(root_.string()).ok());
  EXPECT_EQ(Mode(root_), 0755u);
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(EnsureWorkDir((root_ / "file").string()).ok());
}

TEST_F(WorkFilesTest, OnlyCopiesThatNobodyHoldsAreRemoved) {
  std::string left_over = (root_ / "demo-dead01.dem").string();
  std::ofstream(left_over) << "left by a process that died";
  std::ofstream(root_ / "other.dem") << "not ours";
  std::string held_path;
  {
    DemoCopy held;
    ASSERT_TRUE(held.Create(root_.string()).ok());
    held_path = held.path();
    EXPECT_EQ(RemoveStaleDemoCopies(root_.string(), std::chrono::hours(1)), 0) << "too young";
    // An age limit of zero makes both copies old enough, so a count of 1 shows that the held one
    // was skipped.
    EXPECT_EQ(RemoveStaleDemoCopies(root_.string(), std::chrono::seconds(0)), 1);
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(held_path)) << "a copy in use stays";
    EXPECT_TRUE(fs::exists(root_ / "other.dem"));
  }
  EXPECT_FALSE(fs::exists(held_path)) << "a copy goes when its job ends";
}

}  // namespace
}  // namespace korvane::app
