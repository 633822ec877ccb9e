// The store wrapper and bucket preparation against the real gateway.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/library/storage.h"
#include "app/library/storage_init.h"
#include "platform/crypto.h"
#include "app/service_harness.h"

namespace korvane::app {
namespace {

using testing::Fetch;
using namespace std::chrono_literals;

TEST(MultipartParts, EightMebibytePartsWithTheRestLast) {
  struct Case {
    int64_t bytes;
    int64_t parts;
    int64_t last;
  } cases[] = {{1, 1, 1}, {kPartSize, 1, kPartSize}, {kPartSize + 1, 2, 1}, {3 * kPartSize - 5, 3, kPartSize - 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(PartCount(c.bytes), c.parts) << c.bytes;
    EXPECT_EQ(ExpectedPartSize(c.bytes, c.parts), c.last) << c.bytes;
    EXPECT_EQ(ExpectedPartSize(c.bytes, c.parts + 1), 0) << c.bytes;
    EXPECT_EQ(ExpectedPartSize(c.bytes, 0), 0) << c.bytes;
  }
  EXPECT_EQ(PartCount(2147483648LL), 256);
}

TEST(AttachmentDisposition, WritesTheNameAsAMimeParameter) {
  EXPECT_EQ(AttachmentDisposition("match.dem"), "attachment; filename=match.dem");
  EXPECT_EQ(AttachmentDisposition("my match.dem"), "attachment; filename=\"my match.dem\"");
  EXPECT_EQ(AttachmentDisposition("a\"b.dem"), "attachment; filename=\"a\\\"b.dem\"");
  EXPECT_EQ(AttachmentDisposition("决赛 1.dem"), "attachment; filename*=utf-8''%E5%86%B3%E8%B5%9B%201.dem");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnginesConfigured()) GTEST_SKIP() << "store not configured; run scripts/test";
    bucket_ = "korvane-st-" + crypto::Token().substr(0, 12);
    auto store = ObjectStore(Config(bucket_));
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    s3::ClientOptions options;
    options.bucket = bucket_;
    options.endpoint = std::getenv("S3_ENDPOINT");
    options.access_key = std::getenv("S3_ACCESS_KEY");
    options.secret_key = std::getenv("S3_SECRET_KEY");
    auto client = s3::Client::Create(std::move(options));
    ASSERT_TRUE(client.ok());
    s3_ = std::move(*client);
    ASSERT_TRUE(s3_->CreateBucket(ctx_).ok());
  }
  void TearDown() override {
    if (!store_) return;
    store_->RemovePrefix(ctx_, "");
    s3_->DeleteBucket(ctx_);
  }
  static ObjectStoreConfig Config(const std::string& bucket) {
    ObjectStoreConfig c;
    c.bucket = bucket;
    c.endpoint = std::getenv("S3_ENDPOINT");
    c.access_key = std::getenv("S3_ACCESS_KEY");
    c.secret_key = std::getenv("S3_SECRET_KEY");
    return c;
  }
  // Starts an upload of a `bytes`-long demo and sends the given parts with the given sizes.
  UploadRef StartUpload(int64_t bytes, const std::vector<std::pair<int, int64_t>>& parts) {
    UploadRef ref;
    ref.bytes = bytes;
    ref.object_key = "demos/" + crypto::Token() + "/original.dem";
    auto id = store_->store().CreateMultipartUpload(ctx_, ref.object_key, "application/octet-stream");
    EXPECT_TRUE(id.ok());
    ref.upload_id = *id;
    for (auto [n, size] : parts) SendPart(ref, n, size);
    return ref;
  }
  void SendPart(const UploadRef& ref, int n, int64_t size) {
    std::string url = store_->store().PresignUploadPart(ref.object_key, ref.upload_id, n, size, 20min);
    auto r = Fetch("PUT", url, {}, std::string(static_cast<size_t>(size), static_cast<char>('a' + n)));
    EXPECT_EQ(r.status, 200) << r.body;
  }

  ContextPtr ctx_ = Context::Background();
  std::string bucket_;
  std::unique_ptr<Objects> store_;
  std::unique_ptr<s3::Client> s3_;  // the same bucket, for its rules
};

TEST_F(StoreTest, CompleteChecksEveryPartAndIsIdempotent) {
  UploadRef ref = StartUpload(kPartSize + 1, {{1, kPartSize}});
  auto received = store_->ReceivedParts(ctx_, ref);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(*received, std::vector<int>{1});
  Status early = store_->Complete(ctx_, ref);
  EXPECT_TRUE(early.IsRefused());
  EXPECT_EQ(early.message(), kMsgUploadIncomplete);

  SendPart(ref, 2, 2);  // one byte too many: re-sent later
  EXPECT_EQ(*store_->ReceivedParts(ctx_, ref), std::vector<int>{1});
  EXPECT_EQ(store_->Complete(ctx_, ref).message(), kMsgPartsMismatch);
  SendPart(ref, 2, 1);
  EXPECT_EQ(*store_->ReceivedParts(ctx_, ref), (std::vector<int>{1, 2}));
  ASSERT_TRUE(store_->Complete(ctx_, ref).ok());
  EXPECT_TRUE(store_->Complete(ctx_, ref).ok());  // a second call finds the object whole
  EXPECT_EQ(store_->store().HeadObject(ctx_, ref.object_key)->size, kPartSize + 1);
  // The store forgot the upload, the object is whole: every part counts as received.
  EXPECT_EQ(*store_->ReceivedParts(ctx_, ref), (std::vector<int>{1, 2}));
}

TEST_F(StoreTest, GapsAbortsAndExpiredUploads) {
  UploadRef gap = StartUpload(2 * kPartSize + 3, {{1, kPartSize}, {3, 3}});
  EXPECT_EQ(store_->Complete(ctx_, gap).message(), kMsgPartsMismatch);
  EXPECT_EQ(*store_->ReceivedParts(ctx_, gap), (std::vector<int>{1, 3}));
  ASSERT_TRUE(store_->Abort(ctx_, gap).ok());
  EXPECT_TRUE(store_->Abort(ctx_, gap).ok());  // already gone counts as success
  auto expired = store_->ReceivedParts(ctx_, gap);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.status().http_status(), 409);
  EXPECT_EQ(expired.status().message(), kMsgUploadExpired);
  EXPECT_TRUE(store_->Abort(ctx_, UploadRef{1, "demos/x/original.dem", ""}).ok());
}

TEST_F(StoreTest, PutOpenDownloadAndRemovePrefix) {
  for (std::string key : {"demos/a/original.dem", "demos/a/replay/r/1/0.json.gz", "demos/ab/original.dem"}) {
    objstore::StringReader body(key);
    ASSERT_TRUE(store_->Put(ctx_, key, "application/octet-stream", body, static_cast<int64_t>(key.size())).ok());
  }
  auto opened = store_->Open(ctx_, "demos/a/original.dem");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*objstore::ReadAll(**opened), "demos/a/original.dem");

  auto got = Fetch("GET", store_->Download("demos/a/original.dem", "决赛 1.dem"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename*=utf-8''%E5%86%B3%E8%B5%9B%201.dem");

  ASSERT_TRUE(store_->RemovePrefix(ctx_, "demos/a/").ok());
  EXPECT_TRUE(store_->store().HeadObject(ctx_, "demos/a/original.dem").status().IsRemote());
  EXPECT_TRUE(store_->store().HeadObject(ctx_, "demos/ab/original.dem").ok());
}

TEST(BrowserOrigin, ComesFromThePublicEndpoint) {
  ObjectStoreConfig c;
  c.endpoint = "http://10.0.0.5:7480";
  c.public_endpoint = "https://files.korvane.example";
  c.access_key = "a";
  c.secret_key = "b";
  EXPECT_EQ((*ObjectStore(c))->BrowserOrigin(), "https://files.korvane.example");
  c.public_endpoint = "";
  EXPECT_EQ((*ObjectStore(c))->BrowserOrigin(), "http://10.0.0.5:7480");
  EXPECT_NE((*ObjectStore(c))->Download("k", "").find("http://10.0.0.5:7480/cs2-private/k?"), std::string::npos);
}

// Bucket preparation through the environment, as the command runs it.
class StorageInitTest : public StoreTest {
 protected:
  void SetEnv(std::map<std::string, std::string> env) {
    env.emplace("S3_BUCKET", bucket_);
    env.emplace("PUBLIC_SITE_URL", "https://korvane.example");
    for (auto& [k, v] : env) {
      setenv(k.c_str(), v.c_str(), 1);
      names_.push_back(k);
    }
  }
  void TearDown() override {
    for (auto& k : names_) unsetenv(k.c_str());
    StoreTest::TearDown();
  }
  std::vector<std::string> names_;
};

TEST_F(StorageInitTest, MergesRulesAndIsRepeatable) {
  s3::CorsRule same_origin{"someone", {"https://korvane.example"}, {"GET"}, {}, {}, std::nullopt};
  s3::CorsRule shared{"shared", {"https://korvane.example", "https://other.example"}, {"GET"}, {}, {}, 60};
  ASSERT_TRUE(s3_->PutBucketCors(ctx_, {same_origin, shared}).ok());
  s3::LifecycleRule old_ours;
  old_ours.id = "Korvane-Abort-Uploads";
  old_ours.prefix = "x/";
  old_ours.expiration_days = 3;
  s3::LifecycleRule theirs;
  theirs.id = "expire-tmp";
  theirs.prefix = "tmp/";
  theirs.expiration_days = 1;
  ASSERT_TRUE(s3_->PutBucketLifecycle(ctx_, {old_ours, theirs}).ok());

  SetEnv({});
  for (int run = 0; run < 2; ++run) {
    auto line = InitStorage(ctx_);
    ASSERT_TRUE(line.ok()) << line.status().ToString();
    EXPECT_EQ(*line, "已配置精确 CORS 和 7 天未完成分片清理规则。");
  }
  auto cors = *s3_->GetBucketCors(ctx_);
  ASSERT_EQ(cors.size(), 2u);
  EXPECT_EQ(cors[0].id, "korvane-browser");
  EXPECT_EQ(cors[0].allowed_origins, std::vector<std::string>{"https://korvane.example"});
  EXPECT_EQ(cors[0].max_age_seconds, 3600);
  EXPECT_EQ(cors[1].id, "shared");
  // The gateway keeps lifecycle rules ordered by id, whatever order they were sent in.
  auto rules = *s3_->GetBucketLifecycle(ctx_);
  ASSERT_EQ(rules.size(), 2u);
  const auto& ours = rules[0].id == "korvane-abort-uploads" ? rules[0] : rules[1];
  const auto& kept = rules[0].id == "korvane-abort-uploads" ? rules[1] : rules[0];
  EXPECT_EQ(ours.id, "korvane-abort-uploads");
  EXPECT_EQ(ours.prefix, "demos/");
  EXPECT_EQ(ours.abort_incomplete_upload_days, 7);
  EXPECT_EQ(kept.id, "expire-tmp");
}

TEST_F(StorageInitTest, ProvidersOriginsAndMissingBuckets) {
  SetEnv({{"STORAGE_PROVIDER", "minio"}});
  auto minio = InitStorage(ctx_);
  ASSERT_TRUE(minio.ok()) << minio.status().ToString();
  EXPECT_NE(minio->find("CORS 已配置。"), std::string::npos);
  EXPECT_FALSE(s3_->GetBucketLifecycle(ctx_).ok());  // no lifecycle call was made

  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"STORAGE_PROVIDER", "ceph"}}, "STORAGE_PROVIDER 无效"},
      {{{"PUBLIC_SITE_URL", "https://korvane.example/app"}}, "PUBLIC_SITE_URL 必须为站点来源，例如 "},
      {{{"STORAGE_INIT_ORIGIN", "https://korvane.example/?x=1"}}, "PUBLIC_SITE_URL 必须为站点来源，例如 "},
      {{{"S3_BUCKET", "korvane-missing-" + crypto::Token().substr(0, 8)}, {"STORAGE_CREATE_BUCKET", "false"}},
       "无法访问私有桶: "},
  };
  for (auto& c : cases) {
    SetEnv({});
    for (auto& [k, v] : c.env) {
      setenv(k.c_str(), v.c_str(), 1);
      names_.push_back(k);
    }
    auto r = InitStorage(ctx_);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.status().message().rfind(c.message, 0), 0u) << r.status().message();
    for (auto& [k, v] : c.env) unsetenv(k.c_str());
  }
}

TEST_F(StorageInitTest, WaitsForAStoreThatRefusesConnections) {
  SetEnv({{"S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::FreePort())}});
  auto start = std::chrono::steady_clock::now();
  auto r = InitStorage(Context::WithTimeout(ctx_, 2500ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("等待对象存储: ", 0), 0u) << r.status().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // it kept trying until the deadline
}

}  // namespace
}  // namespace korvane::app
