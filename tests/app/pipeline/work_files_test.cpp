// The work folder and the parse job's temporary demo copies in it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/api_fixture.h"
#include "app/pipeline/work_files.h"
#include "platform/crypto.h"
#include "platform/localfs/local_fs.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder below the system's temporary one and loses it in TearDown, so the
// counts returned by the sweep concern only entries the test made itself.
class WorkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directory returns false for a folder that already exists, so a name clash fails the
    // test here instead of mixing two runs.
    root_ = fs::temp_directory_path() / ("korvane-work-" + crypto::Token().substr(0, 12));
    ASSERT_TRUE(fs::create_directory(root_));
    // Set explicitly because the umask would otherwise decide the mode, and the first test
    // compares it with exactly 0755.
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // The mask drops the file type bits, so a private folder's 040700 becomes 0700. A path that
    // cannot be read gives 0, which matches none of the modes expected here.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path root_;
};

TEST_F(WorkFilesTest, MissingFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  fs::path work = root_ / "a" / "b";
  // Both "a" and "b" are missing, so one call has to make the parent as well as the last folder,
  // each with mode 0700.
  ASSERT_TRUE(EnsureWorkDir(work.string()).ok());
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(work), 0700u);
  EXPECT_EQ(Mode(root_), 0755u) << "a shared folder such as /tmp is not ours to change";
  DemoCopy copy;
  ASSERT_TRUE(copy.Create(root_.string()).ok());
  EXPECT_EQ(Mode(root_), 0755u);
  std::ofstream(root_ / "file") << "x";
  // A path that exists but is a regular file must come back as an error.
  EXPECT_FALSE(EnsureWorkDir((root_ / "file").string()).ok());
}

TEST_F(WorkFilesTest, OnlyCopiesThatNobodyHoldsAreRemoved) {
  std::string left_over = (root_ / "demo-dead01.dem").string();
  // The unnamed stream closes at the end of the statement, so nothing in this process has the file
  // open when the sweep runs.
  std::ofstream(left_over) << "left by a process that died";
  std::ofstream(root_ / "other.dem") << "not ours";
  std::string held_path;
  {
    DemoCopy held;
    ASSERT_TRUE(held.Create(root_.string()).ok());
    held_path = held.path();
    // Both demo copies were made moments ago, so a one-hour age limit spares even the abandoned
    // one.
    EXPECT_EQ(RemoveStaleWorkFiles(root_.string(), std::chrono::hours(1)), 0) << "too young";
    // With a limit of zero seconds age protects nothing, and being held is what must save the copy
    // in use. The one removal counted is demo-dead01.dem.
    EXPECT_EQ(RemoveStaleWorkFiles(root_.string(), std::chrono::seconds(0)), 1);
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(held_path)) << "a copy in use stays";
    EXPECT_TRUE(fs::exists(root_ / "other.dem"));
  }
  EXPECT_FALSE(fs::exists(held_path)) << "a copy goes when its job ends";
}

// Every kind of scratch entry: those nobody holds go (a lock file left
// unheld, or no lock file at all), those in use and anything not ours stay.
TEST_F(WorkFilesTest, LeftoversOfEveryKindGoAndEntriesInUseStay) {
  // Takes lie one level down, so the sweep of the root has to reach into this folder too.
  fs::path take = root_ / "tutorial-capture";
  fs::create_directories(take);
  auto file = [](const fs::path& p) { std::ofstream(p) << "left"; };
  // The folder is filled two levels deep, so it goes only if the removal is recursive.
  auto folder = [](const fs::path& p) {
    fs::create_directories(p / "inner");
    std::ofstream(p / "inner" / "01.mp4") << "partial";
  };
  // Left by processes that died: some with their (unheld) lock file.
  std::vector<fs::path> left = {root_ / "demo-aaaaaa.dem",   root_ / "local-demo-bbbbbb.dem",
                                root_ / "tutorial-upload-cccccc.mp4", root_ / "export-dddddd",
                                root_ / "cs2-original-eeeeee", take / "0123abcd.mp4",
                                take / "0123abcd.mp4.log",    root_ / "export-ffffff",
                                take / "4567cdef.mp4",        root_ / "practice-engine-gggggg"};
  // A name without an extension becomes a folder, any other a file: "export-dddddd" is a folder,
  // "0123abcd.mp4.log" a file.
  for (const auto& p : left) (p.extension().empty() ? folder : file)(p);
  for (const char* lock : {"export-ffffff.lock", "local-demo-bbbbbb.dem.lock"}) file(root_ / lock);
  file(take / "4567cdef.mp4.lock");
  // Not ours.
  std::vector<fs::path> others = {root_ / "other.dem", root_ / "notes.lock", root_ / "export", root_ / "practice-x",
                                  take / "readme.txt"};
  // All of these are plain files, several named close to the swept kinds: "export" lacks the dash
  // and suffix, and "notes.lock" belongs to no entry of a known kind.
  for (const auto& p : others) file(p);

  // Declared outside the block so that the paths can still be checked after their holders are
  // destroyed.
  std::vector<std::string> held;
  {
    auto a = WorkEntry::NewFolder(root_.string(), "export-");
    auto b = WorkEntry::NewFolder(root_.string(), "cs2-original-");
    auto c = WorkEntry::NewFile(root_.string(), "tutorial-upload-", ".mp4");
    // This one starts from a path the caller chose. The test then writes the take and its log
    // itself, as a recording would.
    auto d = WorkEntry::Reserve((take / "89abcdef.mp4").string());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
    std::ofstream(d->path()) << "a take FFmpeg writes";
    std::ofstream(d->path() + ".log") << "its log";
    DemoCopy e;
    ASSERT_TRUE(e.Create(root_.string()).ok());
    auto f = localfs::ScratchFile::Create(root_.string(), "local-demo-", ".dem");
    ASSERT_TRUE(f.ok());
    // The order matters: index 4 is the take's log, which the loop after the block skips.
    held = {a->path(), b->path(), c->path(), d->path(), d->path() + ".log", e.path(), f->path()};
    EXPECT_EQ(Mode(a->path()), 0700u);
    EXPECT_EQ(Mode(c->path()), 0600u);

    // Ten is the number of paths in `left`. The three lock files beside them must go too but are
    // not counted.
    EXPECT_EQ(RemoveStaleWorkFiles(root_.string(), std::chrono::seconds(0)), 10);
    for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
    for (const char* lock : {"export-ffffff.lock", "local-demo-bbbbbb.dem.lock"}) EXPECT_FALSE(fs::exists(root_ / lock));
    EXPECT_FALSE(fs::exists(take / "4567cdef.mp4.lock"));
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : held) EXPECT_TRUE(fs::exists(p)) << p;
  }
  // Gone with their holders (the take's log is its recording task's to remove).
  for (size_t i = 0; i < held.size(); ++i) {
    if (i != 4) {
      EXPECT_FALSE(fs::exists(held[i])) << held[i];
    }
  }
  // Looks at the top folder only. Lock files of released entries must be gone there, while
  // notes.lock was never one of them.
  for (const auto& p : fs::directory_iterator(root_)) {
    if (p.path().filename() != "notes.lock") {
      EXPECT_NE(p.path().extension(), ".lock") << p.path();
    }
  }
}

// What a service stopped in the middle of its work left (a render, an
// import, an upload, a playback, a take nobody discarded) goes at the next
// start, whatever the mode.
class WorkStartTest : public ApiFixture {};

TEST_F(WorkStartTest, AStartRemovesWhatAStoppedServiceLeft) {
  fs::path root = fs::temp_directory_path() / ("korvane-start-" + crypto::Token().substr(0, 12));
  fs::create_directories(root / "export-a1b2c3" / "frames");
  std::ofstream(root / "export-a1b2c3.lock") << "";
  std::ofstream(root / "export-a1b2c3" / "plan.json") << "{}";
  fs::create_directories(root / "cs2-original-d4e5f6");
  fs::create_directories(root / "practice-engine-p1q2r3");
  std::ofstream(root / "cs2-original-d4e5f6" / "match.dem") << "demo";
  std::ofstream(root / "local-demo-g7h8i9.dem") << "demo";
  std::ofstream(root / "tutorial-upload-j1k2l3.mp4") << "video";
  std::ofstream(root / "demo-m4n5o6.dem") << "demo";
  fs::create_directories(root / "tutorial-capture");
  // All these files are brand new, so the removal at start cannot depend on their age.
  std::ofstream(root / "tutorial-capture" / (crypto::Token() + ".mp4")) << "a take never discarded";
  std::ofstream(root / "keep.txt") << "not ours";
  StartApi({{"WORK_DIR", root.string()}});
  std::vector<std::string> left;
  // The walk is recursive, so a take left inside tutorial-capture would appear in the list. The
  // folder itself is expected to stay.
  for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "tutorial-capture"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::app
