// Folder handles stay inside their folder whatever the names or links say.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/localfs/local_fs.h"
#include "platform/localfs/scratch_lock.h"

namespace korvane::localfs {
namespace {

namespace fs = std::filesystem;

class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-localfs-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "inside" / "deeper");
    fs::create_directories(root_ / "outside");
    Write(root_ / "inside" / "a.dem", "inside");
    Write(root_ / "outside" / "secret.dem", "secret");
    fs::create_symlink(root_ / "outside" / "secret.dem", root_ / "inside" / "link.dem");
    fs::create_directory_symlink(root_ / "outside", root_ / "inside" / "linkdir");
    ::mkfifo((root_ / "inside" / "pipe.dem").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path root_;
};

TEST_F(LocalFsTest, ChildrenAreReachedOnlyByPlainNamesWithoutLinks) {
  auto dir = Directory::Open((root_ / "inside").string());
  ASSERT_TRUE(dir.ok()) << dir.status().ToString();
  auto file = dir->OpenFile("a.dem");
  ASSERT_TRUE(file.ok());
  char buf[16];
  auto n = file->ReadAt(0, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "inside");
  for (const char* refused : {"link.dem", "../outside/secret.dem", "..", ".", "", "pipe.dem", "deeper", "missing"}) {
    EXPECT_FALSE(dir->OpenFile(refused).ok()) << refused;
  }
  EXPECT_TRUE(dir->OpenChild("deeper").ok());
  for (const char* refused : {"linkdir", "..", "deeper/..", "a.dem"}) EXPECT_FALSE(dir->OpenChild(refused).ok()) << refused;

  std::set<std::string> files, dirs, others;
  Status st = dir->List([&](const Result<Entry>& e) {
    EXPECT_TRUE(e.ok());
    (e->type == EntryType::kFile ? files : e->type == EntryType::kDirectory ? dirs : others).insert(e->name);
    return true;
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(files, (std::set<std::string>{"a.dem"}));
  EXPECT_EQ(dirs, (std::set<std::string>{"deeper"}));
  EXPECT_EQ(others, (std::set<std::string>{"link.dem", "linkdir", "pipe.dem"}));
  EXPECT_TRUE(Directory::Open((root_ / "nothing").string()).status().IsNotFound());
}

TEST_F(LocalFsTest, ScratchFilesAreOwnerOnlyAndGoAway) {
  std::string dir = (root_ / "work" / "nested").string();
  std::string path;
  {
    auto f = ScratchFile::Create(dir, "local-demo-", ".dem");
    ASSERT_TRUE(f.ok()) << f.status().ToString();
    path = f->path();
    EXPECT_EQ(fs::path(path).filename().string().rfind("local-demo-", 0), 0u);
    EXPECT_EQ(fs::path(path).extension(), ".dem");
    ASSERT_TRUE(f->Write("abc", 3).ok());
    char buf[4];
    EXPECT_EQ(f->ReadAt(1, buf, 4).value(), 2u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held while it lives, so a sweeper can tell it from a leftover.
    EXPECT_TRUE(fs::exists(path + ".lock"));
    EXPECT_FALSE(ScratchLock::TryTake(path + ".lock").has_value());
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

// A lock is held exactly as long as its holder lives, whichever process that
// is: a lock file no one holds (its process died) can be taken, one that is
// held cannot.
TEST_F(LocalFsTest, ScratchLocksLastAsLongAsTheirHolder) {
  std::string dir = (root_ / "work").string();
  std::string entry;
  {
    auto held = ScratchLock::ForNewEntry(dir, "export-", "");
    ASSERT_TRUE(held.ok()) << held.status().ToString();
    entry = held->entry();
    EXPECT_EQ(fs::path(entry).filename().string().rfind("export-", 0), 0u);
    EXPECT_TRUE(fs::exists(entry + ".lock"));
    EXPECT_FALSE(fs::exists(entry)) << "the entry is the caller's to make";
    EXPECT_FALSE(ScratchLock::TryTake(entry + ".lock").has_value());
    EXPECT_FALSE(ScratchLock::ForEntry(entry).ok()) << "one lock per entry";
  }
  EXPECT_FALSE(fs::exists(entry + ".lock"));

  // Another process holds a lock file, then dies.
  std::string other = dir + "/demo-abcdef.dem.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = ScratchLock::ForEntry(dir + "/demo-abcdef.dem");
    char ok = lock.ok() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, '1');
  EXPECT_FALSE(ScratchLock::TryTake(other).has_value()) << "held by a live process";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::exists(other)) << "a killed holder leaves its lock file";
  auto taken = ScratchLock::TryTake(other);
  ASSERT_TRUE(taken.has_value()) << "its holder died";
  EXPECT_EQ(taken->entry(), dir + "/demo-abcdef.dem");
  taken.reset();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(ScratchLock::TryTake(other).has_value()) << "gone";
}

TEST(LocalPaths, CleaningAndLocalFolders) {
  struct {
    const char* in;
    const char* out;
  } clean[] = {{"/a/b/../c/", "/a/c"}, {"/a//b/./c", "/a/b/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
               {"/", "/"},             {"", "."}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_TRUE(IsLocalFolderPath("/tmp"));
  EXPECT_TRUE(IsLocalFolderPath("/tmp/not/there/yet"));  // the nearest existing folder decides
  for (const char* p : {"", "tmp", "relative/dir", "//server/share", "C:\\Users"}) {
    EXPECT_FALSE(IsLocalFolderPath(p)) << p;
  }
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace korvane::localfs
