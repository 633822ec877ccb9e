// Bucket-level calls and presigned URLs.
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "platform/s3/client.h"
#include "platform/s3/client_call.h"

namespace korvane::s3 {

namespace {

// Bucket rule uploads must carry Content-MD5 (the store refuses them without).
std::string ContentMd5(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

Status Client::HeadBucket(const ContextPtr& ctx) const {
  return Execute(ctx, Call{.method = "HEAD"}).status();
}

Status Client::CreateBucket(const ContextPtr& ctx, const std::string& location) const {
  std::string body;
  Call call{.method = "PUT"};
  if (!location.empty()) {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           XmlEscape(location) + "</LocationConstraint></CreateBucketConfiguration>";
    call.text = &body;
  }
  return Execute(ctx, call).status();
}

Status Client::DeleteBucket(const ContextPtr& ctx) const {
  return Execute(ctx, Call{.method = "DELETE"}).status();
}

Result<std::vector<CorsRule>> Client::GetBucketCors(const ContextPtr& ctx) const {
  Result<HttpResponse> resp = Execute(ctx, Call{.method = "GET", .query = {{"cors", ""}}});
  if (!resp.ok()) return resp.status();
  return DecodeCors(resp->body);
}

Status Client::PutBucketCors(const ContextPtr& ctx, const std::vector<CorsRule>& rules) const {
  std::string body = EncodeCors(rules);
  Call call{.method = "PUT",
            .query = {{"cors", ""}},
            .headers = {{"Content-Type", "application/xml"}, {"Content-MD5", ContentMd5(body)}},
            .text = &body};
  return Execute(ctx, call).status();
}

Result<std::vector<LifecycleRule>> Client::GetBucketLifecycle(const ContextPtr& ctx) const {
  Result<HttpResponse> resp = Execute(ctx, Call{.method = "GET", .query = {{"lifecycle", ""}}});
  if (!resp.ok()) return resp.status();
  return DecodeLifecycle(resp->body);
}

Status Client::PutBucketLifecycle(const ContextPtr& ctx, const std::vector<LifecycleRule>& rules) const {
  std::string body = EncodeLifecycle(rules);
  Call call{.method = "PUT",
            .query = {{"lifecycle", ""}},
            .headers = {{"Content-Type", "application/xml"}, {"Content-MD5", ContentMd5(body)}},
            .text = &body};
  return Execute(ctx, call).status();
}

Status Client::PutPublicAccessBlock(const ContextPtr& ctx) const {
  std::string body =
      "<PublicAccessBlockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<BlockPublicAcls>true</BlockPublicAcls><IgnorePublicAcls>true</IgnorePublicAcls>"
      "<BlockPublicPolicy>true</BlockPublicPolicy><RestrictPublicBuckets>true</RestrictPublicBuckets>"
      "</PublicAccessBlockConfiguration>";
  Call call{.method = "PUT",
            .query = {{"publicAccessBlock", ""}},
            .headers = {{"Content-Type", "application/xml"}, {"Content-MD5", ContentMd5(body)}},
            .text = &body};
  return Execute(ctx, call).status();
}

std::string Client::PresignAt(const std::string& method, const std::string& key, Params query, Params headers,
                              std::chrono::seconds expires, std::chrono::system_clock::time_point now) const {
  SignedRequest sr;
  sr.method = method;
  std::string host;
  Address(public_, key, &host, &sr.canonical_uri);
  sr.query = std::move(query);
  sr.headers = std::move(headers);
  sr.headers.emplace_back("host", host);
  sr.payload_hash = std::string(kUnsignedPayload);
  std::string path = sr.canonical_uri;
  return public_.scheme + "://" + host + path + "?" +
         signer_.PresignQuery(std::move(sr), AmzDate(now), static_cast<int>(expires.count()));
}

std::string Client::PresignGet(const std::string& key, std::chrono::seconds expires,
                               const std::string& content_disposition) const {
  Params query;
  if (!content_disposition.empty()) query.emplace_back("response-content-disposition", content_disposition);
  return PresignAt("GET", key, std::move(query), {}, expires, std::chrono::system_clock::now());
}

std::string Client::PresignPut(const std::string& key, const std::string& content_type,
                               std::chrono::seconds expires) const {
  return PresignAt("PUT", key, {}, {{"content-type", content_type}}, expires, std::chrono::system_clock::now());
}

std::string Client::PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                      int64_t content_length, std::chrono::seconds expires) const {
  return PresignAt("PUT", key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                   {{"content-length", std::to_string(content_length)}}, expires, std::chrono::system_clock::now());
}

}  // namespace korvane::s3
