// The demo library on the folder store: which settings choose it, and a
// demo's whole road (upload in parts through the service's own signed URLs,
// parse to ready, replay, download, deletion leaving nothing in the folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/library/storage.h"
#include "app/library/storage_init.h"

namespace korvane::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Sets the variables (an empty value unsets one) and restores them after.
class ScopedEnv {
 public:
  // Saves each old value before changing it. A map holds a name once, so no variable is saved
  // twice and a changed value can never be taken for the original.
  explicit ScopedEnv(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
      const char* old = std::getenv(k.c_str());
      // The value is copied because the pointer from getenv may no longer be valid after setenv or
      // unsetenv. nullopt records that the variable was not set at all.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  // Unlike the constructor, this tells empty from unset: a variable that was set to an empty
  // string gets that back, and only nullopt is unset.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Without a provider, a local site gets the folder, and a lone endpoint or a lone access key is
// enough to rule it out. The provider "folder" wins even on a site that is not local and has an
// endpoint; another provider name rules the folder out.
TEST(FolderStoreChoice, LocalSitesWithoutAnS3StoreUseTheFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    bool local;
    bool folder;
  } cases[] = {
      {{{"STORAGE_PROVIDER", ""}, {"S3_ENDPOINT", ""}, {"S3_ACCESS_KEY", ""}, {"S3_SECRET_KEY", ""}}, true, true},
      {{{"STORAGE_PROVIDER", ""}, {"S3_ENDPOINT", ""}, {"S3_ACCESS_KEY", ""}, {"S3_SECRET_KEY", ""}}, false, false},
      {{{"STORAGE_PROVIDER", ""}, {"S3_ENDPOINT", "http://127.0.0.1:1"}, {"S3_ACCESS_KEY", ""}}, true, false},
      {{{"STORAGE_PROVIDER", ""}, {"S3_ENDPOINT", ""}, {"S3_ACCESS_KEY", "k"}, {"S3_SECRET_KEY", ""}}, true, false},
      {{{"STORAGE_PROVIDER", "folder"}, {"S3_ENDPOINT", "http://127.0.0.1:1"}}, false, true},
      {{{"STORAGE_PROVIDER", "aws"}, {"S3_ENDPOINT", ""}, {"S3_ACCESS_KEY", ""}, {"S3_SECRET_KEY", ""}}, true, false},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row's settings are undone before the next row
    // applies its own.
    ScopedEnv env(c.env);
    EXPECT_EQ(FolderStoreChosen(c.local), c.folder) << json(c.env).dump() << " local=" << c.local;
  }
}

TEST(FolderStoreChoice, StorageInitPreparesTheFolderAndItsPrivateSecret) {
  std::string data = "/tmp/korvane-init-" + crypto::Token().substr(0, 12);
  {
    // STORAGE_DIR is unset so that the store's root comes from DATA_DIR, as its objects folder.
    // The inner block restores the environment before the folder is removed.
    ScopedEnv env({{"STORAGE_PROVIDER", "folder"}, {"DATA_DIR", data}, {"STORAGE_DIR", ""}});
    auto line = InitStorage(Context::Background());
    ASSERT_TRUE(line.ok()) << line.status().ToString();
    EXPECT_NE(line->find(data + "/objects"), std::string::npos) << *line;
    EXPECT_TRUE(fsys::is_directory(data + "/objects/.korvane/uploads"));
    // Masking with perms::all leaves the nine read, write and execute bits, which must be exactly
    // 0600: no access for group or others.
    auto perms = fsys::status(data + "/object-urls.key").permissions();
    EXPECT_EQ(perms & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
    auto first = FolderStoreConfig();
    auto second = FolderStoreConfig();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->url_secret, second->url_secret);  // made once, then kept
    EXPECT_GE(first->url_secret.size(), 32u);
  }
  fsys::remove_all(data);
}

// Runs a whole service on a folder store in a temporary directory of its own, so the test can look
// at the files on disk as well as the answers and the database.
class FolderLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "engines not configured; run scripts/test";
    // Guards the input: with an empty or stunted match the part uploads and byte comparisons below
    // would prove little.
    ASSERT_GT(testing::ForgedFullMatch().size(), 1000000u);
    data_ = "/tmp/korvane-folder-lib-" + crypto::Token().substr(0, 12);
    // The settings must be in place before the service opens. A pointer lets them start here and
    // end in TearDown, beyond the scope of SetUp.
    env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::string>{
        {"STORAGE_PROVIDER", "folder"}, {"DATA_DIR", data_}, {"STORAGE_DIR", ""}});
    ASSERT_TRUE(service_.Open({}));
    base_ = service_.base;
  }
  // The service closes first because its store lies in data_; only then are the settings restored
  // and the folder removed.
  void TearDown() override {
    service_.Close();
    env_.reset();
    fsys::remove_all(data_);
  }
  // Sends an empty body with the session and the request headers. Signed URLs are fetched without
  // this helper, since they must work without a cookie.
  testing::HttpResult Call(const std::string& method, const std::string& path, const std::string& cookie) {
    return testing::Fetch(method, base_ + path, {cookie, "X-Demo-Request: 1", "Content-Type: application/json"}, "");
  }
  testing::HttpResult Post(const std::string& path, const std::string& cookie, const json& body) {
    return testing::Fetch("POST", base_ + path, {cookie, "X-Demo-Request: 1", "Content-Type: application/json"},
                          body.dump());
  }
  std::string Status(const std::string& id) {
    return service_.db->Scalar("SELECT status FROM demos WHERE id = '" + id + "'");
  }
  // Every file under the store's root besides its own bookkeeping.
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> files;
    // The iterator yields directories as well as files, so an empty folder left behind by a
    // deletion is reported too.
    for (const auto& e : fsys::recursive_directory_iterator(data_ + "/objects")) {
      std::string rel = fsys::relative(e.path(), data_ + "/objects").string();
      if (!rel.starts_with(".korvane")) files.push_back(rel);
    }
    return files;
  }

  std::string data_;
  std::unique_ptr<ScopedEnv> env_;
  SuiteService service_;
  std::string base_;
};

// Follows one demo through its life in order: create, upload, complete, parse, read, download,
// delete. Each stage uses what the one before left behind, so the steps cannot be reordered.
TEST_F(FolderLibraryTest, ADemoUploadedInPartsIsParsedReadDownloadedAndDeletedWithoutATrace) {
  const std::string& bytes = testing::ForgedFullMatch();
  // Signed URLs name the service itself: the security policy's 'self' covers them.
  EXPECT_EQ(service_.server->storage_origin, "");
  std::string me = testing::SignedInCookie(*service_.db, "folder-user", "plus");
  auto created = Post("/api/demos", me, {{"name", "forged.dem"}, {"bytes", bytes.size()}, {"requestId", "folder-req-1"},
                                         {"source", "forge"}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto demo = json::parse(created.body);
  std::string id = demo["demo"]["id"];
  size_t part_size = demo["partSize"];
  size_t parts = 0;
  // The service sets the part size. With 20 bytes and parts of 8 the offsets are 0, 8 and 16, and
  // substr shortens the last part to 4 bytes. Parts are numbered from 1, hence the increment
  // before the URL is requested.
  for (size_t offset = 0; offset < bytes.size(); offset += part_size) {
    ++parts;
    auto signed_part = Call("GET", "/api/demos/" + id + "/parts/" + std::to_string(parts), me);
    std::string url = json::parse(signed_part.body)["url"];
    ASSERT_TRUE(url.starts_with("/api/objects?")) << url;  // the service's own route, same origin
    // As the browser sends it: no cookie, no request header, only the URL.
    auto put = testing::Fetch("PUT", base_ + url, {}, bytes.substr(offset, part_size));
    ASSERT_EQ(put.status, 200) << put.body;
    // A part URL holds for its part only.
    if (parts == 1) {
      // Sent after the real part is stored, so it also shows that a refused body does not replace
      // it: the download below must still equal the original bytes.
      EXPECT_EQ(testing::Fetch("PUT", base_ + url, {}, "short").status, 403);
    }
  }
  auto status = json::parse(Call("GET", "/api/demos/" + id + "/upload-status", me).body);
  // The refused second PUT must not have added a part to the count.
  EXPECT_EQ(status["parts"].size(), parts);
  EXPECT_TRUE(StoredFiles().empty());  // parts are no objects
  auto done = Call("POST", "/api/demos/" + id + "/complete", me);
  ASSERT_EQ(done.status, 202) << done.body;

  // 202 means accepted, not finished, so the test polls. It also stops on "failed", to report a
  // broken parse at once instead of after three minutes.
  auto until = std::chrono::steady_clock::now() + 180s;
  while (Status(id) != "ready" && Status(id) != "failed" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(Status(id), "ready");
  auto match = Call("GET", "/api/demos/" + id + "/match", me);
  ASSERT_EQ(match.status, 200) << match.body;
  auto round = Call("GET", "/api/demos/" + id + "/rounds/1", me);
  EXPECT_EQ(round.status, 200);

  auto link = Call("GET", "/api/demos/" + id + "/download", me);
  ASSERT_EQ(link.status, 200) << link.body;
  // The link is a path on the service, so base_ goes in front, and it is fetched without a cookie.
  auto file = testing::Fetch("GET", base_ + json::parse(link.body)["url"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print over a megabyte of binary data;
  // the size check above gives the readable hint.
  EXPECT_TRUE(file.body == bytes);
  EXPECT_EQ(file.headers["content-disposition"], "attachment; filename=forged.dem");
  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes.
  auto range = testing::Fetch("GET", base_ + json::parse(link.body)["url"].get<std::string>(), {"Range: bytes=0-9"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, bytes.substr(0, 10));

  EXPECT_EQ(Call("DELETE", "/api/demos/" + id, me).status, 204);
  // The DELETE is answered before the demo need be gone, so its row is polled with a fresh
  // deadline of a minute.
  until = std::chrono::steady_clock::now() + 60s;
  while (service_.db->Scalar("SELECT count(*) FROM demos WHERE id = '" + id + "'") != "0" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(service_.db->Scalar("SELECT count(*) FROM demos WHERE id = '" + id + "'"), "0");
  // Looked at as soon as the row has gone, with no further wait, so the files must be removed
  // before the row is.
  EXPECT_EQ(StoredFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::app
