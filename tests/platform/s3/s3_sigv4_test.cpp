// Signature Version 4 against the worked examples AWS publishes for S3
// (access key AKIAIOSFODNN7EXAMPLE, 24 May 2013, bucket examplebucket), and the
// addressing of presigned URLs.
#include <gtest/gtest.h>

#include "platform/s3/client.h"
#include "platform/s3/sigv4.h"

namespace korvane::s3 {
namespace {

constexpr char kAccess[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kDate[] = "20130524T000000Z";
constexpr char kHost[] = "examplebucket.s3.amazonaws.com";

struct HeaderCase {
  const char* name;
  SignedRequest req;
  const char* signed_headers;
  const char* signature;
};

TEST(SigV4, PublishedHeaderExamples) {
  const std::string empty(kEmptyPayloadHash);
  const std::string put_hash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  const HeaderCase cases[] = {
      {"GET object with a range",
       {"GET", "/test.txt", {}, {{"Host", kHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty},
                                 {"x-amz-date", kDate}}, empty},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT", "/" + UriEncode("test$file.text", true), {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", kHost}, {"x-amz-date", kDate},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", put_hash}}, put_hash},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", kHost}, {"x-amz-date", kDate}, {"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kHost}, {"x-amz-date", kDate}, {"x-amz-content-sha256", empty}}, empty},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  Signer signer(kAccess, kSecret, "us-east-1");
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signer.Authorization(c.req, kDate),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,") +
                  "SignedHeaders=" + c.signed_headers + ",Signature=" + c.signature);
  }
}

// The published presigned GET, produced through the client so that its
// addressing (virtual-hosted bucket, key path) is covered too.
TEST(SigV4, PublishedPresignedUrl) {
  ClientOptions o;
  o.bucket = "examplebucket";
  o.endpoint = "https://s3.amazonaws.com";
  o.force_path_style = false;
  o.access_key = kAccess;
  o.secret_key = kSecret;
  auto client = Client::Create(o);
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  auto at = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  EXPECT_EQ((*client)->PresignAt("GET", "test.txt", {}, {}, std::chrono::seconds(86400), at),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, UriEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UriEncode("a-b_c.d~e/f g+h%", true), "a-b_c.d~e/f%20g%2Bh%25");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("中", true), "%E4%B8%AD");
}

// Presigned URLs name the public endpoint; the path form keeps the bucket in
// the path, and signed headers are listed for the eventual sender.
TEST(SigV4, PresignedUrlsUsePublicEndpointAndPathStyle) {
  ClientOptions o;
  o.bucket = "cs2-private";
  o.endpoint = "http://127.0.0.1:7480";
  o.public_endpoint = "https://files.example.test:9443/";
  o.access_key = "AK";
  o.secret_key = "SK";
  auto client = Client::Create(o);
  ASSERT_TRUE(client.ok());
  std::string get = (*client)->PresignGet("demos/a b/original.dem", std::chrono::seconds(300),
                                          "attachment; filename*=UTF-8''%E4%B8%AD.dem");
  EXPECT_EQ(get.rfind("https://files.example.test:9443/cs2-private/demos/a%20b/original.dem?", 0), 0u) << get;
  EXPECT_NE(get.find("response-content-disposition=attachment%3B%20filename%2A%3DUTF-8%27%27%25E4%25B8%25AD.dem"),
            std::string::npos) << get;
  EXPECT_NE(get.find("X-Amz-Expires=300&"), std::string::npos);
  std::string part = (*client)->PresignUploadPart("k", "up/1", 3, 8388608, std::chrono::seconds(1200));
  EXPECT_NE(part.find("partNumber=3&uploadId=up%2F1"), std::string::npos) << part;
  EXPECT_NE(part.find("X-Amz-SignedHeaders=content-length%3Bhost"), std::string::npos) << part;
  std::string put = (*client)->PresignPut("k", "video/mp4", std::chrono::seconds(300));
  EXPECT_NE(put.find("X-Amz-SignedHeaders=content-type%3Bhost"), std::string::npos) << put;
}

TEST(SigV4, EndpointParsing) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* base;
  } cases[] = {
      {"http://127.0.0.1:7480", true, "127.0.0.1:7480", ""},
      {"https://S3.Example.com:443/", true, "s3.example.com", ""},
      {"http://minio:80/store/", true, "minio", "/store"},
      {"ftp://host", false, "", ""},
      {"host:9000", false, "", ""},
      {"http://user@host", false, "", ""},
      {"http://host/?x=1", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseEndpoint(c.url);
    ASSERT_EQ(ep.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->base_path, c.base);
  }
}

TEST(SigV4, WithoutEndpointUsesTheRegionalAwsHost) {
  ClientOptions o;
  o.region = "eu-central-1";
  o.bucket = "cs2-private";
  o.access_key = "AK";
  o.secret_key = "SK";
  auto client = Client::Create(o);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->PresignGet("x", std::chrono::seconds(60)).rfind(
                "https://cs2-private.s3.eu-central-1.amazonaws.com/x?", 0),
            0u);
}

}  // namespace
}  // namespace korvane::s3
