// The client against the real gateway: objects, listing, multipart uploads,
// presigned URLs used by an outside HTTP client, bucket rules.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "platform/s3/s3_test_bucket.h"

namespace korvane::s3 {
namespace {

struct CurlResult {
  int status = 0;
  std::string headers;
};

// Runs the curl program the way a browser or agent would use a URL: `file`
// (when given) is uploaded with PUT, extra headers are added as given.
CurlResult RunCurl(const std::string& url, const std::string& file = "", const std::string& header = "") {
  std::string hdr_file = "/tmp/korvane-s3-test-" + std::to_string(getpid()) + ".headers";
  std::string cmd = "curl -s -o /dev/null -D " + hdr_file + " -w '%{http_code}'";
  if (!file.empty()) cmd += " -T '" + file + "'";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " '" + url + "'";
  CurlResult out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 64> buf{};
  size_t n = fread(buf.data(), 1, buf.size() - 1, p);
  pclose(p);
  out.status = std::atoi(std::string(buf.data(), n).c_str());
  std::ifstream in(hdr_file);
  out.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(hdr_file.c_str());
  return out;
}

std::string WriteTemp(const std::string& data) {
  char path[] = "/tmp/korvane-s3-part-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    (void)!write(fd, data.data(), data.size());
    close(fd);
  }
  return path;
}

using S3Client = S3BucketTest;

TEST_F(S3Client, ObjectRoundTripStreamsTheBody) {
  const std::string data = RandomBytes(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE(Put("demos/a b/中.dem", data, "application/octet-stream").ok());

  auto info = client_->HeadObject(ctx_, "demos/a b/中.dem");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(info->content_type, "application/octet-stream");
  EXPECT_FALSE(info->etag.empty());

  auto body = client_->GetObject(ctx_, "demos/a b/中.dem");
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ((*body)->content_length(), static_cast<int64_t>(data.size()));
  EXPECT_EQ((*body)->etag(), info->etag);
  std::string got;
  char buf[4096];  // small reads: the body must hand out what it holds piece by piece
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status().ToString();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == data);

  ASSERT_TRUE(client_->DeleteObject(ctx_, "demos/a b/中.dem").ok());
  EXPECT_TRUE(client_->DeleteObject(ctx_, "demos/a b/中.dem").ok());
}

TEST_F(S3Client, MissingThingsKeepStatusAndCode) {
  auto head = client_->HeadObject(ctx_, "nope");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.status().remote_status(), 404);
  EXPECT_EQ(head.status().remote_code(), "NotFound");

  auto get = client_->GetObject(ctx_, "nope");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.status().remote_status(), 404);
  EXPECT_EQ(get.status().remote_code(), "NoSuchKey");

  auto other = Client::Create(Options(client_->bucket() + "-missing"));
  ASSERT_TRUE(other.ok());
  Status hb = (*other)->HeadBucket(ctx_);
  EXPECT_EQ(hb.remote_status(), 404);
  EXPECT_EQ(hb.remote_code(), "NotFound");
  EXPECT_EQ((*other)->ListObjects(ctx_, "", "").status().remote_code(), "NoSuchBucket");
  EXPECT_TRUE(client_->HeadBucket(ctx_).ok());

  ClientOptions wrong = Options(client_->bucket());
  wrong.secret_key += "x";
  auto bad = Client::Create(wrong);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->ListObjects(ctx_, "", "").status().remote_code(), "SignatureDoesNotMatch");
}

TEST_F(S3Client, ShortBodyStoresNothing) {
  const std::string data = "only eleven";
  StringReader r(data);
  Status s = client_->PutObject(ctx_, "short", "text/plain", r, data.size() + 100);
  EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
  EXPECT_EQ(client_->HeadObject(ctx_, "short").status().remote_code(), "NotFound");
}

TEST_F(S3Client, ListingPagesThroughAllKeysWithPrefix) {
  std::vector<std::string> keys = {"p/1", "p/2", "p/3/x", "p/4", "p/5"};
  for (const auto& k : keys) ASSERT_TRUE(Put(k, k).ok());
  ASSERT_TRUE(Put("q/1", "other").ok());

  auto first = client_->ListObjects(ctx_, "p/", "", 2);
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  ASSERT_EQ(first->objects.size(), 2u);
  EXPECT_EQ(first->objects[0].key, "p/1");
  EXPECT_EQ(first->objects[0].size, 3);
  EXPECT_FALSE(first->next_token.empty());

  std::vector<std::string> seen;
  Status s = client_->ForEachObject(
      ctx_, "p/", [&](const ListedObject& o) { seen.push_back(o.key); return Status::OK(); }, 2);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(seen, keys);

  // The walk stops at the first error its visitor returns.
  int visits = 0;
  s = client_->ForEachObject(
      ctx_, "p/", [&](const ListedObject&) { return ++visits == 3 ? Status::Internal("stop") : Status::OK(); }, 2);
  EXPECT_EQ(s.message(), "stop");
  EXPECT_EQ(visits, 3);
}

// A browser uploads parts through presigned URLs; the service lists and
// completes them.
TEST_F(S3Client, MultipartThroughPresignedPartUrls) {
  const std::string key = "demos/1/original.dem";
  const std::string part1 = RandomBytes(5 * 1024 * 1024, 2), part2 = RandomBytes(1000, 3);
  auto id = client_->CreateMultipartUpload(ctx_, key, "application/octet-stream");
  ASSERT_TRUE(id.ok()) << id.status().ToString();

  std::string f1 = WriteTemp(part1), f2 = WriteTemp(part2);
  // A part of another length than the URL was signed for is refused.
  EXPECT_EQ(RunCurl(client_->PresignUploadPart(key, *id, 2, part2.size() + 1, std::chrono::seconds(1200)), f2).status,
            403);
  EXPECT_EQ(RunCurl(client_->PresignUploadPart(key, *id, 1, part1.size(), std::chrono::seconds(1200)), f1).status, 200);
  EXPECT_EQ(RunCurl(client_->PresignUploadPart(key, *id, 2, part2.size(), std::chrono::seconds(1200)), f2).status, 200);
  std::remove(f1.c_str());
  std::remove(f2.c_str());

  auto parts = client_->ListParts(ctx_, key, *id, 1);  // one per page: the walk must follow the marker
  ASSERT_TRUE(parts.ok()) << parts.status().ToString();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].number, 1);
  EXPECT_EQ((*parts)[0].size, static_cast<int64_t>(part1.size()));
  EXPECT_EQ((*parts)[1].number, 2);
  EXPECT_EQ((*parts)[1].size, static_cast<int64_t>(part2.size()));
  EXPECT_FALSE((*parts)[1].etag.empty());

  std::vector<CompletedPart> done;
  for (const PartInfo& p : *parts) done.push_back({p.number, p.etag});
  Status s = client_->CompleteMultipartUpload(ctx_, key, *id, done);
  ASSERT_TRUE(s.ok()) << s.ToString();
  auto body = client_->GetObject(ctx_, key);
  ASSERT_TRUE(body.ok());
  auto all = ReadAll(**body);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(*all == part1 + part2);

  // The upload is gone once completed.
  EXPECT_EQ(client_->ListParts(ctx_, key, *id).status().remote_code(), "NoSuchUpload");
}

TEST_F(S3Client, AbortedUploadIsNoSuchUpload) {
  auto id = client_->CreateMultipartUpload(ctx_, "demos/2/original.dem", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  auto none = client_->ListParts(ctx_, "demos/2/original.dem", *id);
  ASSERT_TRUE(none.ok()) << none.status().ToString();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(client_->AbortMultipartUpload(ctx_, "demos/2/original.dem", *id).ok());

  auto listed = client_->ListParts(ctx_, "demos/2/original.dem", *id);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.status().remote_status(), 404);
  EXPECT_EQ(listed.status().remote_code(), "NoSuchUpload");
  Status again = client_->AbortMultipartUpload(ctx_, "demos/2/original.dem", *id);
  EXPECT_EQ(again.remote_code(), "NoSuchUpload") << again.ToString();
}

TEST_F(S3Client, PresignedGetAnswersWithTheAskedDisposition) {
  ASSERT_TRUE(Put("exports/01.mp4", "video bytes", "video/mp4").ok());
  const std::string disposition = "attachment; filename*=UTF-8''%E5%9B%9E%E6%94%BE.mp4";
  CurlResult r = RunCurl(client_->PresignGet("exports/01.mp4", std::chrono::seconds(300), disposition));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Disposition: " + disposition), std::string::npos) << r.headers;
  EXPECT_EQ(RunCurl(client_->PresignGet("missing", std::chrono::seconds(300))).status, 404);
}

TEST_F(S3Client, PresignedPutHoldsTheSenderToItsContentType) {
  std::string f = WriteTemp("recorded video");
  std::string url = client_->PresignPut("rec/01.mp4", "video/mp4", std::chrono::seconds(300));
  EXPECT_EQ(RunCurl(url, f, "Content-Type: text/plain").status, 403);
  EXPECT_EQ(RunCurl(url, f, "Content-Type: video/mp4").status, 200);
  std::remove(f.c_str());
  auto info = client_->HeadObject(ctx_, "rec/01.mp4");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->content_type, "video/mp4");
  EXPECT_EQ(info->size, 14);
}

TEST_F(S3Client, CorsRulesRoundTrip) {
  EXPECT_EQ(client_->GetBucketCors(ctx_).status().remote_code(), "NoSuchCORSConfiguration");
  std::vector<CorsRule> rules = {
      {"korvane-browser", {"http://127.0.0.1:8080"}, {"GET", "HEAD", "PUT"}, {"Content-Type", "Range", "x-amz-*"},
       {"ETag", "Content-Length", "Content-Range", "Accept-Ranges"}, 3600},
      {"theirs", {"https://a.example", "https://b.example"}, {"GET"}, {}, {}, std::nullopt},
  };
  Status s = client_->PutBucketCors(ctx_, rules);
  ASSERT_TRUE(s.ok()) << s.ToString();
  auto back = client_->GetBucketCors(ctx_);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "korvane-browser");
  EXPECT_EQ((*back)[0].allowed_origins, rules[0].allowed_origins);
  std::vector<std::string> methods = (*back)[0].allowed_methods;  // the store may reorder them
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "HEAD", "PUT"}));
  EXPECT_EQ((*back)[0].allowed_headers, rules[0].allowed_headers);
  EXPECT_EQ((*back)[0].expose_headers, rules[0].expose_headers);
  EXPECT_EQ((*back)[0].max_age_seconds, 3600);
  EXPECT_EQ((*back)[1].allowed_origins, rules[1].allowed_origins);
}

TEST_F(S3Client, LifecycleRulesRoundTrip) {
  EXPECT_EQ(client_->GetBucketLifecycle(ctx_).status().remote_code(), "NoSuchLifecycleConfiguration");
  LifecycleRule ours;
  ours.id = "korvane-abort-uploads";
  ours.prefix = "demos/";
  ours.abort_incomplete_upload_days = 7;
  LifecycleRule theirs;
  theirs.id = "theirs";
  theirs.prefix = "tmp/";
  theirs.expiration_days = 3;
  Status s = client_->PutBucketLifecycle(ctx_, {ours, theirs});
  ASSERT_TRUE(s.ok()) << s.ToString();

  auto back = client_->GetBucketLifecycle(ctx_);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  ASSERT_EQ(back->size(), 2u);
  const LifecycleRule* found = nullptr;
  for (const auto& r : *back) {
    if (r.id == "korvane-abort-uploads") found = &r;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, "Enabled");
  EXPECT_EQ(found->prefix, "demos/");
  EXPECT_EQ(found->abort_incomplete_upload_days, 7);

  // Writing back what was read keeps every rule.
  ASSERT_TRUE(client_->PutBucketLifecycle(ctx_, *back).ok());
  auto again = client_->GetBucketLifecycle(ctx_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace korvane::s3
