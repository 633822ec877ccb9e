// Multipart uploads: creation, listing of parts, completion and abort.
#include <cstdlib>

#include "platform/s3/client.h"
#include "platform/s3/client_call.h"

namespace korvane::s3 {

Result<std::string> Client::CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                                  const std::string& content_type) const {
  Call call{.method = "POST", .key = key, .query = {{"uploads", ""}}, .headers = {{"Content-Type", content_type}}};
  Result<XmlElement> doc = ExecuteXml(ctx, call, "InitiateMultipartUploadResult");
  if (!doc.ok()) return doc.status();
  std::string id = doc->ChildText("UploadId");
  if (id.empty()) return Status::Corruption("s3: multipart upload created without an id");
  return id;
}

Result<std::vector<PartInfo>> Client::ListParts(const ContextPtr& ctx, const std::string& key,
                                                const std::string& upload_id, int page_size) const {
  std::vector<PartInfo> parts;
  std::string marker;
  for (;;) {
    Call call{.method = "GET",
              .key = key,
              .query = {{"uploadId", upload_id}, {"max-parts", std::to_string(page_size)}}};
    if (!marker.empty()) call.query.emplace_back("part-number-marker", marker);
    Result<XmlElement> doc = ExecuteXml(ctx, call, "ListPartsResult");
    if (!doc.ok()) {
      // Ceph's gateway reports an upload it does not know as NoSuchKey; for
      // this call the code can only mean the upload, so name it as S3 does.
      const Status& s = doc.status();
      if (s.remote_status() == 404 && s.remote_code() == "NoSuchKey") {
        return Status::Remote(404, "NoSuchUpload", s.message());
      }
      return s;
    }
    for (const XmlElement* p : doc->Children("Part")) {
      parts.push_back(PartInfo{std::atoi(p->ChildText("PartNumber").c_str()),
                               std::strtoll(p->ChildText("Size").c_str(), nullptr, 10), p->ChildText("ETag")});
    }
    if (doc->ChildText("IsTruncated") != "true") return parts;
    std::string next = doc->ChildText("NextPartNumberMarker");
    // A marker that does not move would loop forever.
    if (next.empty() || next == marker) return Status::Corruption("s3: part listing does not advance");
    marker = next;
  }
}

Status Client::CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                       const std::vector<CompletedPart>& parts) const {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts) {
    body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + XmlEscape(p.etag) +
            "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Call call{.method = "POST",
            .key = key,
            .query = {{"uploadId", upload_id}},
            .headers = {{"Content-Type", "application/xml"}},
            .text = &body};
  return ExecuteXml(ctx, call, "CompleteMultipartUploadResult").status();
}

Status Client::AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                    const std::string& upload_id) const {
  return Execute(ctx, Call{.method = "DELETE", .key = key, .query = {{"uploadId", upload_id}}}).status();
}

}  // namespace korvane::s3
