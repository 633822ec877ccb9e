// What only the folder store has: its names on disk, a full disk, writers
// that died, abandoned uploads.
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/objstore/store_backends.h"
#include "platform/objstore/folder_fs.h"
#include "platform/objstore/folder_keys.h"

namespace korvane::objstore::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// True when Windows accepts `name` as a file or folder name and means by it
// no other name than POSIX does (no case folding, no trimming, no devices).
bool WindowsSafe(const std::string& name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') || std::string("\\/:*?\"<>|").find(c) != std::string::npos) {
      return false;
    }
  }
  std::string base = name.substr(0, name.find('.'));
  for (const char* r : {"con", "prn", "aux", "nul"}) {
    if (base == r) return false;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9') {
    return false;
  }
  return true;
}

TEST(FolderKeys, EveryKeyIsANameBothSystemsAcceptAndDecodesBack) {
  for (std::string seg : {"original.dem", "CON", "con", "nul.tar.gz", "Lpt9", "com0", "a:b", "x.", "x ", " x", ".",
                          "..", ".hidden", "a\\b", "*?\"<>|", "~%", "%41", "决赛", "Ab", "\x01\x7f", ""}) {
    auto name = EncodeSegment(seg);
    ASSERT_TRUE(name) << seg;
    EXPECT_TRUE(WindowsSafe(*name)) << seg << " -> " << *name;
    EXPECT_EQ(DecodeSegment(*name), seg) << *name;
  }
  EXPECT_FALSE(EncodeSegment(std::string("a\0b", 3)));
  EXPECT_FALSE(EncodeSegment(std::string(300, 'x')));
  // Only the spelling encoding gives is a key: no second name for one key.
  for (const char* foreign : {".korvane", "%4A", "%6a", "A", "con", "x.", "%2", "a%"}) {
    EXPECT_FALSE(DecodeSegment(foreign)) << foreign;
  }
  EXPECT_EQ(DecodeSegment("%41b"), "Ab");
  auto path = KeyPath("../../etc/passwd");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::string>{"%2e%2e", "%2e%2e", "etc", "passwd~"}));
  EXPECT_EQ(*KeyPath("/abs"), (std::vector<std::string>{"%", "abs~"}));
  EXPECT_FALSE(KeyPath(""));
}

TEST(FolderStore, KeysStayInsideTheRootUnderSafeNames) {
  FolderBackend b;
  auto ctx = Context::Background();
  for (std::string key : {"../x", "../../outside", "/etc/passwd", "CON", "a:b", "trailing.", "a\\..\\..\\b"}) {
    StringReader r(key);
    ASSERT_TRUE(b.store().PutObject(ctx, key, "text/plain", r, key.size()).ok()) << key;
  }
  StringReader nul("x");
  Status refused = b.store().PutObject(ctx, std::string("a\0b", 3), "text/plain", nul, 1);
  EXPECT_EQ(refused.remote_code(), "InvalidArgument");
  EXPECT_FALSE(fsys::exists(fsys::path(b.root()).parent_path() / "x~"));
  for (const auto& e : fsys::recursive_directory_iterator(b.root())) {
    std::string rel = fsys::relative(e.path(), b.root()).string();
    if (rel.starts_with(".korvane")) continue;
    for (const auto& part : fsys::path(rel)) EXPECT_TRUE(WindowsSafe(part.string())) << rel;
  }
}

TEST(FolderStore, DeadWritersFilesGoAtStartAndOldUploadsWithMaintenance) {
  std::string root = (fsys::temp_directory_path() / ("korvane-dead-" + crypto::Token().substr(0, 12))).string();
  {
    FolderBackend b(root);
    auto ctx = Context::Background();
    auto id = b.store().CreateMultipartUpload(ctx, "demos/u/original.dem", "application/octet-stream");
    ASSERT_TRUE(id.ok());
    // A writer that died mid-object: its file, no longer locked.
    std::ofstream(root + "/.korvane/tmp/tmp-dead") << "half an object";
    // One still writing holds its lock.
    auto live = fs::CreateExclusive(root + "/.korvane/tmp/tmp-live");
    ASSERT_TRUE(live.ok());
    auto again = FolderStore::Open({root, "secret"});
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(fsys::exists(root + "/.korvane/tmp/tmp-dead"));
    EXPECT_TRUE(fsys::exists(root + "/.korvane/tmp/tmp-live"));

    ASSERT_TRUE(b.store().AbortUploadsOlderThan(ctx, std::chrono::hours(24 * 7)).ok());
    EXPECT_TRUE(b.store().ListParts(ctx, "demos/u/original.dem", *id).ok());  // young: kept
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(b.store().AbortUploadsOlderThan(ctx, 1s).ok());
    EXPECT_EQ(b.store().ListParts(ctx, "demos/u/original.dem", *id).status().remote_code(), "NoSuchUpload");
  }
  fsys::remove_all(root);
}

TEST(FolderStore, RemovingTheLastObjectOfAFolderRemovesTheFolder) {
  FolderBackend b;
  auto ctx = Context::Background();
  StringReader r("x");
  ASSERT_TRUE(b.store().PutObject(ctx, "demos/abc/replay/r/1/0.json.gz", "application/gzip", r, 1).ok());
  ASSERT_TRUE(b.store().DeleteObject(ctx, "demos/abc/replay/r/1/0.json.gz").ok());
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(b.root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".korvane"});
}

// A recorded video larger than the HTTP server's usual body limit goes in
// whole through its signed URL; a body without a signature is not taken in.
TEST(FolderStore, SignedPutsMayBringMoreThanTheUsualBodyLimit) {
  FolderBackend b;
  std::string video = Bytes(70 << 20, 11);
  auto put = Curl("PUT", b.Absolute(b.store().PresignPut("demos/v/native-x/01.mp4", "video/mp4", 5min)),
                  {"Content-Type: video/mp4"}, &video);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(b.store().HeadObject(Context::Background(), "demos/v/native-x/01.mp4")->size, 70 << 20);
  auto unsigned_put = Curl("PUT", b.Absolute("/api/objects?key=demos/v/x.mp4&expires=1&signature=00"),
                           {"Content-Type: video/mp4"}, &video);
  EXPECT_EQ(unsigned_put.status, 403);
}

// A full disk: the write fails with the store's error and leaves neither the
// object nor a temporary file; what was stored before stays readable.
TEST(FolderStore, AFullDiskLeavesNoHalfObject) {
  std::string mnt = (fsys::temp_directory_path() / ("korvane-full-" + crypto::Token().substr(0, 12))).string();
  fsys::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    fsys::remove_all(mnt);
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  {
    FolderBackend b(mnt + "/objects");
    auto ctx = Context::Background();
    std::string kept = Bytes(100000, 7);
    StringReader first(kept);
    ASSERT_TRUE(b.store().PutObject(ctx, "demos/k/original.dem", "application/octet-stream", first, kept.size()).ok());
    std::string big = Bytes(2 << 20, 8);
    StringReader second(big);
    Status full = b.store().PutObject(ctx, "demos/k/original.dem", "application/octet-stream", second, big.size());
    EXPECT_EQ(full.code(), Status::Code::kIOError) << full.ToString();
    EXPECT_NE(full.message().find("No space left"), std::string::npos) << full.message();
    auto body = b.store().GetObject(ctx, "demos/k/original.dem");
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*ReadAll(**body), kept);
    StringReader third(big);
    EXPECT_FALSE(b.store().PutObject(ctx, "demos/new/original.dem", "application/octet-stream", third, big.size()).ok());
    EXPECT_EQ(b.store().HeadObject(ctx, "demos/new/original.dem").status().remote_status(), 404);
    EXPECT_TRUE(fsys::is_empty(mnt + "/objects/.korvane/tmp"));
  }
  ::umount(mnt.c_str());
  fsys::remove_all(mnt);
}

}  // namespace
}  // namespace korvane::objstore::testing
