// The store contract: every case runs against the S3 gateway and against a
// folder store, with the same expectations.
#include <algorithm>
#include <thread>

#include "platform/objstore/store_backends.h"

namespace korvane::objstore::testing {
namespace {

using namespace std::chrono_literals;

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "s3") {
      auto s3 = S3Backend::Make();
      if (!s3) GTEST_SKIP() << "S3_ENDPOINT is not set (or the gateway refused a bucket); run through scripts/test";
      backend_ = std::move(s3);
    } else {
      backend_ = std::make_unique<FolderBackend>();
    }
  }
  Store& store() { return backend_->store(); }
  Status Put(const std::string& key, const std::string& data, const std::string& type = "application/octet-stream") {
    StringReader r(data);
    return store().PutObject(ctx_, key, type, r, data.size());
  }
  Result<std::string> Get(const std::string& key, std::optional<ByteRange> range = std::nullopt) {
    auto body = store().GetObject(ctx_, key, range);
    if (!body.ok()) return body.status();
    return ReadAll(**body);
  }
  std::vector<std::string> AllKeys(const std::string& prefix, int page) {
    std::vector<std::string> keys;
    EXPECT_TRUE(store().ForEachObject(ctx_, prefix, [&](const ListedObject& o) {
      keys.push_back(o.key);
      return Status::OK();
    }, page).ok());
    return keys;
  }
  Reply Send(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
             const std::string* body = nullptr) {
    return Curl(method, backend_->Absolute(url), headers, body);
  }

  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<Backend> backend_;
};

TEST_P(StoreContract, ObjectsRangesAndTheLastWriter) {
  std::string data = Bytes(100000, 1);
  ASSERT_TRUE(Put("demos/a/original.dem", data, "application/gzip").ok());
  EXPECT_EQ(*Get("demos/a/original.dem"), data);
  auto head = store().HeadObject(ctx_, "demos/a/original.dem");
  ASSERT_TRUE(head.ok()) << head.status().ToString();
  EXPECT_EQ(head->size, 100000);
  EXPECT_EQ(head->content_type, "application/gzip");
  EXPECT_EQ(head->etag.front(), '"');
  EXPECT_EQ(head->etag.size(), 34u);  // the quoted MD5

  EXPECT_EQ(*Get("demos/a/original.dem", ByteRange{10, 5}), data.substr(10, 5));
  EXPECT_EQ(*Get("demos/a/original.dem", ByteRange{99990, -1}), data.substr(99990));
  EXPECT_EQ(*Get("demos/a/original.dem", ByteRange{99990, 100}), data.substr(99990));
  auto past = Get("demos/a/original.dem", ByteRange{100000, 10});
  EXPECT_EQ(past.status().remote_status(), 416);
  EXPECT_EQ(past.status().remote_code(), "InvalidRange");

  auto missing = Get("demos/none");
  EXPECT_EQ(missing.status().remote_status(), 404);
  EXPECT_EQ(missing.status().remote_code(), "NoSuchKey");
  auto missing_head = store().HeadObject(ctx_, "demos/none");
  EXPECT_EQ(missing_head.status().remote_status(), 404);
  EXPECT_EQ(missing_head.status().remote_code(), "NotFound");

  ASSERT_TRUE(Put("demos/a/original.dem", "short", "video/mp4").ok());  // the last writer wins
  EXPECT_EQ(*Get("demos/a/original.dem"), "short");
  EXPECT_EQ(store().HeadObject(ctx_, "demos/a/original.dem")->content_type, "video/mp4");
  ASSERT_TRUE(Put("empty", "").ok());
  EXPECT_EQ(store().HeadObject(ctx_, "empty")->size, 0);

  // A body that ends before its length stores nothing.
  StringReader short_body("abc");
  EXPECT_FALSE(store().PutObject(ctx_, "demos/cut", "application/octet-stream", short_body, 10).ok());
  EXPECT_EQ(store().HeadObject(ctx_, "demos/cut").status().remote_status(), 404);

  ASSERT_TRUE(store().DeleteObject(ctx_, "demos/a/original.dem").ok());
  ASSERT_TRUE(store().DeleteObject(ctx_, "demos/a/original.dem").ok());  // gone already: still fine
  EXPECT_EQ(store().HeadObject(ctx_, "demos/a/original.dem").status().remote_status(), 404);
  EXPECT_TRUE(store().HeadBucket(ctx_).ok());
}

TEST_P(StoreContract, ListingIsInKeyByteOrderPageByPage) {
  // Byte order puts "-" (0x2d) before "/" (0x2f) before "0"; uppercase before
  // lowercase; UTF-8 after ASCII. A key may be both an object and a prefix.
  std::vector<std::string> keys = {"a",       "a-b",    "a/b",   "a/c/d", "a0",   "A",
                                   "b/CON",   "b/con.txt", "b/a:b", "b/x.", "b/z ", "b/ z",
                                   "b/Ü",     "b/ü",    "b/a*?\"<>|", "b/..", "b/.", "b/.hidden",
                                   "b/../x",  "b//c",   "/abs",  "b/a\\b", "b/Nul", "b/lpt1.log", "b/~%"};
  for (const auto& k : keys) ASSERT_TRUE(Put(k, "v:" + k).ok()) << k;
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(AllKeys("", 1000), sorted);
  EXPECT_EQ(AllKeys("", 3), sorted);

  std::vector<std::string> under_b;
  for (const auto& k : sorted) {
    if (k.starts_with("b/")) under_b.push_back(k);
  }
  EXPECT_EQ(AllKeys("b/", 4), under_b);
  EXPECT_EQ(AllKeys("a", 2), (std::vector<std::string>{"a", "a-b", "a/b", "a/c/d", "a0"}));
  EXPECT_EQ(AllKeys("a/", 1), (std::vector<std::string>{"a/b", "a/c/d"}));
  EXPECT_TRUE(AllKeys("zz", 10).empty());

  auto first = store().ListObjects(ctx_, "", "", 2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->objects.size(), 2u);
  EXPECT_FALSE(first->next_token.empty());
  EXPECT_EQ(first->objects[1].size, static_cast<int64_t>(("v:" + first->objects[1].key).size()));

  for (const auto& k : keys) EXPECT_EQ(*Get(k), "v:" + k) << k;  // each key its own object
  for (const auto& k : keys) ASSERT_TRUE(store().DeleteObject(ctx_, k).ok()) << k;
  EXPECT_TRUE(AllKeys("", 100).empty());
}

TEST_P(StoreContract, MultipartChecksEveryPart) {
  const int64_t kPart = kMinPartSize;
  std::string one = Bytes(kPart, 2), two = Bytes(1234, 3), small = Bytes(100, 4);
  auto id = store().CreateMultipartUpload(ctx_, "demos/m/original.dem", "application/octet-stream");
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  auto send = [&](int n, const std::string& data) {
    std::string url = store().PresignUploadPart("demos/m/original.dem", *id, n, data.size(), 20min);
    return Send("PUT", url, {}, &data);
  };
  Reply r1 = send(1, one);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_FALSE(r1.headers["etag"].empty());
  ASSERT_EQ(send(3, two).status, 200);
  auto parts = store().ListParts(ctx_, "demos/m/original.dem", *id);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].number, 1);
  EXPECT_EQ((*parts)[0].size, kPart);
  EXPECT_EQ((*parts)[0].etag, r1.headers["etag"]);
  EXPECT_EQ((*parts)[1].number, 3);

  struct Case {
    std::vector<CompletedPart> parts;
    std::string code;
  } refused[] = {
      {{{1, (*parts)[0].etag}, {2, (*parts)[1].etag}}, "InvalidPart"},        // part 2 never sent
      {{{1, "\"00000000000000000000000000000000\""}, {3, (*parts)[1].etag}}, "InvalidPart"},  // wrong ETag
  };
  for (const auto& c : refused) {
    Status s = store().CompleteMultipartUpload(ctx_, "demos/m/original.dem", *id, c.parts);
    EXPECT_EQ(s.remote_status(), 400) << c.code << ": " << s.ToString();
    EXPECT_EQ(s.remote_code(), c.code) << s.ToString();
  }
  // A part below 5 MiB may only be the last one.
  ASSERT_EQ(send(2, small).status, 200);
  parts = store().ListParts(ctx_, "demos/m/original.dem", *id);
  ASSERT_EQ(parts->size(), 3u);
  Status too_small = store().CompleteMultipartUpload(
      ctx_, "demos/m/original.dem", *id, {{1, (*parts)[0].etag}, {2, (*parts)[1].etag}, {3, (*parts)[2].etag}});
  EXPECT_EQ(too_small.remote_code(), "EntityTooSmall") << too_small.ToString();
  EXPECT_EQ(store().HeadObject(ctx_, "demos/m/original.dem").status().remote_status(), 404);
  EXPECT_TRUE(AllKeys("", 10).empty());  // uploads are not objects

  // Sent again whole, part 2 replaces the short one.
  std::string full = Bytes(kPart, 9);
  ASSERT_EQ(send(2, full).status, 200);
  parts = store().ListParts(ctx_, "demos/m/original.dem", *id);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[1].size, kPart);
  Status done = store().CompleteMultipartUpload(
      ctx_, "demos/m/original.dem", *id, {{1, (*parts)[0].etag}, {2, (*parts)[1].etag}, {3, (*parts)[2].etag}});
  ASSERT_TRUE(done.ok()) << done.ToString();
  EXPECT_EQ(*Get("demos/m/original.dem"), one + full + two);
  auto head = store().HeadObject(ctx_, "demos/m/original.dem");
  EXPECT_EQ(head->content_type, "application/octet-stream");
  EXPECT_TRUE(head->etag.ends_with("-3\"")) << head->etag;
  EXPECT_EQ(store().ListParts(ctx_, "demos/m/original.dem", *id).status().remote_code(), "NoSuchUpload");
}

TEST_P(StoreContract, AbortForgetsTheUpload) {
  auto id = store().CreateMultipartUpload(ctx_, "demos/x/original.dem", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  std::string data = "abc";
  ASSERT_EQ(Send("PUT", store().PresignUploadPart("demos/x/original.dem", *id, 1, 3, 20min), {}, &data).status, 200);
  ASSERT_TRUE(store().AbortMultipartUpload(ctx_, "demos/x/original.dem", *id).ok());
  for (auto s : {store().ListParts(ctx_, "demos/x/original.dem", *id).status(),
                 store().AbortMultipartUpload(ctx_, "demos/x/original.dem", *id)}) {
    EXPECT_EQ(s.remote_status(), 404) << s.ToString();
    EXPECT_EQ(s.remote_code(), "NoSuchUpload") << s.ToString();
  }
  EXPECT_EQ(Send("PUT", store().PresignUploadPart("demos/x/original.dem", *id, 1, 3, 20min), {}, &data).status, 404);
  EXPECT_EQ(store().ListParts(ctx_, "demos/x/original.dem", "no-such-upload").status().remote_code(), "NoSuchUpload");
}

TEST_P(StoreContract, PresignedUrlsHoldOnlyForWhatTheySign) {
  std::string data = Bytes(5000, 5);
  ASSERT_TRUE(Put("demos/p/original.dem", data).ok());
  std::string get = store().PresignGet("demos/p/original.dem", 5min, "attachment; filename=match.dem");
  Reply whole = Send("GET", get);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=match.dem");
  EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
  Reply part = Send("GET", get, {"Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(100, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 100-199/5000");
  EXPECT_EQ(Send("GET", get, {"Range: bytes=9000-"}).status, 416);
  EXPECT_EQ(Send("GET", store().PresignGet("demos/p/none", 5min)).status, 404);

  // Altered: another key under the same signature, a changed signature.
  std::string other = get;
  other.replace(other.find("original.dem"), 12, "original.dex");
  EXPECT_EQ(Send("GET", other).status, 403);
  std::string bent = get;
  bent.back() = bent.back() == '0' ? '1' : '0';
  EXPECT_EQ(Send("GET", bent).status, 403);
  // Foreign: signed with another secret.
  EXPECT_EQ(Send("GET", backend_->foreign().PresignGet("demos/p/original.dem", 5min)).status, 403);
  // A download URL does not upload.
  EXPECT_EQ(Send("PUT", get, {"Content-Type: application/octet-stream"}, &data).status, 403);

  std::string video = Bytes(4000, 6);
  std::string put = store().PresignPut("demos/p/01.mp4", "video/mp4", 5min);
  EXPECT_EQ(Send("PUT", put, {"Content-Type: text/plain"}, &video).status, 403);
  EXPECT_EQ(store().HeadObject(ctx_, "demos/p/01.mp4").status().remote_status(), 404);
  Reply stored = Send("PUT", put, {"Content-Type: video/mp4"}, &video);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(*Get("demos/p/01.mp4"), video);
  EXPECT_EQ(store().HeadObject(ctx_, "demos/p/01.mp4")->content_type, "video/mp4");
  EXPECT_EQ(Send("PUT", backend_->foreign().PresignPut("demos/p/02.mp4", "video/mp4", 5min),
                 {"Content-Type: video/mp4"}, &video)
                .status,
            403);

  // A part URL holds for its exact length only.
  auto id = store().CreateMultipartUpload(ctx_, "demos/p/upload.dem", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  std::string part_url = store().PresignUploadPart("demos/p/upload.dem", *id, 1, 4000, 20min);
  std::string longer = video + "x";
  EXPECT_EQ(Send("PUT", part_url, {}, &longer).status / 100, 4);
  EXPECT_TRUE(store().ListParts(ctx_, "demos/p/upload.dem", *id)->empty());
  EXPECT_EQ(Send("PUT", part_url, {}, &video).status, 200);

  // Expired.
  std::string soon_get = store().PresignGet("demos/p/original.dem", 1s);
  std::string soon_put = store().PresignPut("demos/p/03.mp4", "video/mp4", 1s);
  std::string soon_part = store().PresignUploadPart("demos/p/upload.dem", *id, 2, 4000, 1s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Send("GET", soon_get).status, 403);
  EXPECT_EQ(Send("PUT", soon_put, {"Content-Type: video/mp4"}, &video).status, 403);
  EXPECT_EQ(Send("PUT", soon_part, {}, &video).status, 403);
  EXPECT_EQ(store().ListParts(ctx_, "demos/p/upload.dem", *id)->size(), 1u);
  ASSERT_TRUE(store().AbortMultipartUpload(ctx_, "demos/p/upload.dem", *id).ok());
}

TEST_P(StoreContract, ConcurrentWritersOfOneKeyLeaveOneWholeObject) {
  constexpr int kWriters = 6;
  std::vector<std::string> bodies;
  for (int i = 0; i < kWriters; ++i) bodies.push_back(Bytes(1 << 20, 100 + i));
  std::vector<std::thread> writers;
  std::vector<Status> results(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        StringReader r(bodies[i]);
        Status s = store().PutObject(ctx_, "demos/c/original.dem", "application/octet-stream", r, bodies[i].size());
        if (!s.ok()) results[i] = s;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& s : results) EXPECT_TRUE(s.ok()) << s.ToString();
  auto got = Get("demos/c/original.dem");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), *got), bodies.end()) << "the object is not one writer's whole body";
  EXPECT_EQ(AllKeys("demos/", 10), std::vector<std::string>{"demos/c/original.dem"});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("s3", "folder"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace korvane::objstore::testing
