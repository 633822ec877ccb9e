// korvane storage-copy between the Ceph gateway and the folder store, both
// ways, run as the real program: contents and content types arrive, a copy
// run again copies only what is missing, and --verify finds a changed byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/objstore/store_backends.h"
#include "platform/process.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using objstore::testing::FolderBackend;
using objstore::testing::S3Backend;

// Result of one finished run. code stays -1 when the program did not start or Wait gave no exit
// code, so a test that expects 0 or 1 fails rather than taking a run that never ended for a good
// one.
struct CopyRun {
  int code = -1;
  std::string output;
};

// Both output streams go into one log with a random name, which is read back whole and then
// removed. The tests can therefore search for a message without caring which stream carried it.
CopyRun Copy(const std::map<std::string, std::string>& env, bool verify = false) {
  ProcessOptions o;
  o.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane", "storage-copy"};
  if (verify) o.argv.push_back("--verify");
  o.env = env;
  // The shell that runs the suite may have these set itself, so each one the caller did not give
  // is removed from the child's environment. The reverse copy, for example, passes S3_BUCKET but
  // no STORAGE_DIR, and a STORAGE_DIR inherited from outside must not reach it.
  for (const char* name : {"DATABASE_URL", "S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_BUCKET",
                           "STORAGE_PROVIDER", "STORAGE_DIR", "FROM_STORAGE_PROVIDER"}) {
    if (!env.count(name)) o.unset_env.push_back(name);
  }
  std::string log = (fs::temp_directory_path() / ("korvane-copy-" + crypto::Token().substr(0, 8) + ".log")).string();
  o.stdout_path = o.stderr_path = log;
  auto p = Process::Start(o);
  EXPECT_TRUE(p.ok());
  CopyRun r;
  if (p.ok()) r.code = p->Wait(std::chrono::seconds(120)).value_or(-1);
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  r.output = s.str();
  fs::remove(log);
  return r;
}

// A failure is returned as text in angle brackets, so that the comparison in ExpectAll prints the
// reason. type is written only once the object has opened.
std::string Read(objstore::Store& store, const std::string& key, std::string* type = nullptr) {
  auto body = store.GetObject(Context::Background(), key);
  if (!body.ok()) return "<" + body.status().ToString() + ">";
  if (type) *type = (*body)->content_type();
  auto all = objstore::ReadAll(**body);
  return all.ok() ? *all : "<read failed>";
}

// The sequence of mt19937 is fixed by the standard, so the same n and seed give the same bytes in
// every run. Each char keeps the low 8 bits of one draw.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

struct Object {
  std::string key, type, bytes;
};

// The tests rely on both the number and the order of these: the expected messages say 5, and
// entries 0, 1 and 3 are picked by index. Some keys hold characters or names that Windows file
// systems refuse (a colon, an asterisk, CON), and sizes run from 4 bytes to 3 MiB.
std::vector<Object> Objects() {
  return {{"demos/d1/original.dem", "application/octet-stream", Bytes(3 << 20, 1)},
          {"demos/d1/replay/run1/1/0.json.gz", "application/gzip", Bytes(70000, 2)},
          {"demos/d1/exports/e1/run1/01 final: A*B.mp4", "video/mp4", Bytes(5000, 3)},
          {"utility-tutorials/u1/r1/video.mp4", "video/mp4", Bytes(120000, 4)},
          {"demos/d2/CON.dem", "application/octet-stream", "tiny"}};
}

// ASSERT_TRUE returns from this function only. A failed upload ends the loop and is recorded with
// its key, but the calling test goes on.
void PutAll(objstore::Store& store, const std::vector<Object>& objects) {
  for (const auto& o : objects) {
    objstore::StringReader body(o.bytes);
    ASSERT_TRUE(store.PutObject(Context::Background(), o.key, o.type, body, o.bytes.size()).ok()) << o.key;
  }
}

void ExpectAll(objstore::Store& store, const std::vector<Object>& objects) {
  for (const auto& o : objects) {
    std::string type;
    EXPECT_EQ(Read(store, o.key, &type), o.bytes) << o.key;
    EXPECT_EQ(type, o.type) << o.key;
  }
}

// The source is configured under FROM_ names and the target under the plain ones, so one
// environment can describe both sides without a clash.
std::map<std::string, std::string> FromS3(const std::string& bucket) {
  return {{"FROM_S3_ENDPOINT", objstore::testing::Env("S3_ENDPOINT")},
          {"FROM_S3_ACCESS_KEY", objstore::testing::Env("S3_ACCESS_KEY")},
          {"FROM_S3_SECRET_KEY", objstore::testing::Env("S3_SECRET_KEY")},
          {"FROM_S3_BUCKET", bucket}};
}

// The steps build on one another: the folder filled by the first copy is what the second run
// completes, what the reverse copy reads and where a byte is changed at the end.
TEST(StorageCopy, BothWaysOnlyWhatIsMissingAndVerified) {
  auto ceph = S3Backend::Make();
  if (!ceph) GTEST_SKIP() << "S3_ENDPOINT is not set; run through scripts/test";
  FolderBackend folder;
  const auto objects = Objects();
  PutAll(ceph->store(), objects);
  // Beside the store's root and not inside it, so the file walk further down never meets what a
  // run puts there.
  std::string data = folder.root() + "-data";

  // Ceph -> folder store.
  auto to_folder = FromS3(ceph->bucket());
  to_folder.insert({{"STORAGE_PROVIDER", "folder"}, {"STORAGE_DIR", folder.root()}, {"DATA_DIR", data}});
  CopyRun first = Copy(to_folder);
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_NE(first.output.find("5 objects"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("5 copied"), std::string::npos) << first.output;
  ExpectAll(folder.store(), objects);

  // Cut off half-way: what is there is not copied again.
  ASSERT_TRUE(folder.store().DeleteObject(Context::Background(), objects[0].key).ok());
  // Entries 0 and 3 are now gone, which leaves three of five: hence "2 copied" and "3 already
  // there".
  ASSERT_TRUE(folder.store().DeleteObject(Context::Background(), objects[3].key).ok());
  CopyRun again = Copy(to_folder);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("2 copied"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("3 already there"), std::string::npos) << again.output;
  ExpectAll(folder.store(), objects);

  // Folder store -> another bucket.
  auto back = S3Backend::Make();
  ASSERT_TRUE(back);
  CopyRun reverse = Copy({{"FROM_STORAGE_PROVIDER", "folder"}, {"FROM_STORAGE_DIR", folder.root()}, {"APP_MODE", "public"},
                      {"S3_ENDPOINT", objstore::testing::Env("S3_ENDPOINT")},
                      {"S3_ACCESS_KEY", objstore::testing::Env("S3_ACCESS_KEY")},
                      {"S3_SECRET_KEY", objstore::testing::Env("S3_SECRET_KEY")}, {"S3_BUCKET", back->bucket()}});
  ASSERT_EQ(reverse.code, 0) << reverse.output;
  EXPECT_NE(reverse.output.find("5 copied"), std::string::npos) << reverse.output;
  ExpectAll(back->store(), objects);
  // The source is left as it was.
  ExpectAll(folder.store(), objects);

  // A byte changed in the copy behind the store's back: the copy thinks it is
  // there (same size and ETag), the verification reads both and finds it.
  // Each object's file is a short header and then its bytes.
  bool changed = false;
  const std::string& target = objects[1].bytes;
  for (const auto& entry : fs::recursive_directory_iterator(folder.root())) {
    // A shorter file cannot hold the target, and skipping it also keeps the unsigned subtraction
    // below from wrapping round.
    if (!entry.is_regular_file() || entry.file_size() < target.size()) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string tail(target.size(), '\0');
    auto start = static_cast<std::streamoff>(entry.file_size() - target.size());
    f.seekg(start);
    f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (tail != target) continue;
    // A stream must be repositioned between reading and writing; here the seek also picks byte
    // 1000 of the object, past whatever header precedes it.
    f.seekp(start + 1000);
    // XOR with a value other than zero changes the byte whatever it was, and the file keeps its
    // length.
    f.put(static_cast<char>(target[1000] ^ 0x5a));
    changed = true;
  }
  ASSERT_TRUE(changed);
  CopyRun verify = Copy(to_folder, true);
  EXPECT_EQ(verify.code, 1) << verify.output;
  EXPECT_NE(verify.output.find("1 differ after the copy"), std::string::npos) << verify.output;
  fs::remove_all(data);
}

TEST(StorageCopy, RefusesWithoutASourceOrOntoItself) {
  FolderBackend folder;
  struct Case {
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {{{"STORAGE_PROVIDER", "folder"}, {"STORAGE_DIR", folder.root()}}, "需要设置来源存储"},
      {{{"FROM_STORAGE_PROVIDER", "folder"}}, "FROM_STORAGE_DIR"},
      {{{"FROM_STORAGE_PROVIDER", "folder"}, {"FROM_STORAGE_DIR", folder.root()}, {"STORAGE_PROVIDER", "folder"},
        {"STORAGE_DIR", folder.root()}, {"DATA_DIR", folder.root() + "-data"}},
       "来源与目标是同一个存储"},
  };
  for (const auto& c : cases) {
    CopyRun r = Copy(c.env);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // Only the last case names this directory. remove_all does not mind a path that does not exist.
  fs::remove_all(folder.root() + "-data");
}

}  // namespace
}  // namespace korvane::testing
