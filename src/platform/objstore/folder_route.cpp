/*
 * Answers HTTP requests made with URLs the folder store signed, and works out how large a body
 * such a request may bring. ServeSignedRequest checks the method, has the store verify the query,
 * and from then on takes key, upload and part from the verified terms alone. Downloads hand the
 * open object to http::ServeContent through ObjectContent; uploads stream through BodyReader into
 * PutObject or UploadPart. Store errors travel back as a Status, which RefuseStatus turns into an
 * XML error answer. SignedBodyLimit repeats the verification on the raw request target, so both
 * places accept the same URLs.
 */
#include "platform/objstore/folder_route.h"

#include <chrono>

#include "platform/http/content.h"
#include "platform/http/url.h"

namespace korvane::objstore {

namespace {

// Quotes stay as they are because the result is used as element text, not inside an attribute.
std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// The length is taken from the finished body, after escaping has made the message longer.
void Refuse(http::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                     XmlText(message) + "</Message></Error>";
  w.SetHeader("Content-Type", "application/xml");
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

// Errors with a remote status keep their own code and text. Anything else gets a fixed message, so
// local paths and system errors do not reach the client.
void RefuseStatus(http::ResponseWriter& w, const Status& s) {
  if (s.IsRemote()) return Refuse(w, s.remote_status(), s.remote_code(), s.message());
  if (s.IsCancelled() || s.IsDeadlineExceeded()) return Refuse(w, 503, "SlowDown", "request ended early");
  Refuse(w, 500, "InternalError", "the object could not be stored");
}

// The stored object as content ServeContent can answer ranges from.
class ObjectContent : public http::Content {
 public:
  explicit ObjectContent(std::unique_ptr<StoredObject> object) : object_(std::move(object)) {}
  // The size of the data without the stored header, matching ReadAt, whose offsets also start at
  // the data.
  uint64_t size() const override { return static_cast<uint64_t>(object_->info().size); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const override {
    return object_->ReadAt(offset, buf, n);
  }

 private:
  std::unique_ptr<StoredObject> object_;
};

// The request body as the store's reader; too long a body fails the read.
class BodyReader : public Reader {
 public:
  BodyReader(http::Request& req, uint64_t length) : req_(req), left_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    // The read is capped at what is left of the declared length. A body that ends early yields 0
    // while left_ is above 0, which WriteTemp reports as an error.
    auto got = req_.ReadBody(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!got.ok()) return got.status();
    left_ -= *got;
    return *got;
  }

 private:
  http::Request& req_;
  uint64_t left_;
};

void ServeGet(const FolderStore& store, const SignedTerms& terms, http::Request& req, http::ResponseWriter& w) {
  auto object = store.OpenObject(terms.key);
  if (!object.ok()) return RefuseStatus(w, object.status());
  std::string type = (*object)->info().content_type;
  if (type.empty()) type = "application/octet-stream";
  w.SetHeader("ETag", (*object)->info().etag);
  if (!terms.disposition.empty()) w.SetHeader("Content-Disposition", terms.disposition);
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds((*object)->modified()));
  // `type` and `modified` were copied out above because the object is given away here;
  // ObjectContent keeps its file open while the response is served.
  http::ServeContent(req, w, "", type, modified, std::make_shared<ObjectContent>(std::move(*object)));
}

void ServePut(const FolderStore& store, const SignedTerms& terms, http::Request& req, http::ResponseWriter& w) {
  auto length = req.content_length();
  if (!length) return Refuse(w, 411, "MissingContentLength", "a Content-Length is required");
  Status s;
  std::string etag;
  BodyReader body(req, *length);
  if (!terms.upload_id.empty()) {
    // A part's length is among its signed terms, so a URL signed for 5000 bytes refuses a request
    // that declares 5001, before any of the body is read.
    if (static_cast<int64_t>(*length) != terms.length) {
      return Refuse(w, 403, "SignatureDoesNotMatch", "the body length is not the signed one");
    }
    auto put = store.UploadPart(req.context(), terms.key, terms.upload_id, terms.part, body, *length);
    if (put.ok()) etag = *put;
    s = put.status();
  } else {
    if (std::string(req.Header("Content-Type")) != terms.content_type) {
      return Refuse(w, 403, "SignatureDoesNotMatch", "the Content-Type is not the signed one");
    }
    s = store.PutObject(req.context(), terms.key, terms.content_type, body, *length);
    if (s.ok()) {
      // PutObject returns no ETag, so it is read back from the stored object. If that fails the
      // answer is still 200, without the header, because the object is stored.
      auto head = store.HeadObject(req.context(), terms.key);
      if (head.ok()) etag = head->etag;
    }
  }
  if (!s.ok()) {
    // WriteTemp reports a body shorter than its length as kInvalidArgument; left to RefuseStatus,
    // that client error would become a 500.
    if (s.code() == Status::Code::kInvalidArgument) return Refuse(w, 400, "IncompleteBody", s.message());
    return RefuseStatus(w, s);
  }
  if (!etag.empty()) w.SetHeader("ETag", etag);
  w.SetHeader("Content-Length", "0");
  w.WriteHeader(200);
}

}  // namespace

void ServeSignedRequest(const FolderStore& store, http::Request& req, http::ResponseWriter& w) {
  const std::string& method = req.method();
  if (method != "GET" && method != "HEAD" && method != "PUT") {
    w.SetHeader("Allow", "GET, HEAD, PUT");
    return Refuse(w, 405, "MethodNotAllowed", "only GET, HEAD and PUT");
  }
  // An absent parameter is passed on as nullopt, which keeps it apart from one that is present but
  // empty.
  auto terms = store.Verify(method, [&](const char* name) -> std::optional<std::string> {
    if (!req.HasQuery(name)) return std::nullopt;
    return req.Query(name);
  });
  if (!terms.ok()) return RefuseStatus(w, terms.status());
  if (method == "PUT") return ServePut(store, *terms, req, w);
  if (!terms->upload_id.empty()) return Refuse(w, 403, "SignatureDoesNotMatch", "not a download URL");
  ServeGet(store, *terms, req, w);
}

uint64_t SignedBodyLimit(const FolderStore& store, std::string_view method, std::string_view target,
                         uint64_t max_object, uint64_t otherwise) {
  if (method != "PUT") return otherwise;
  auto q = target.find('?');
  // Without a '?' the substr call yields the whole target, so the path comparison still works and
  // the second test then rejects it.
  if (target.substr(0, q) != store.url_base() || q == std::string_view::npos) return otherwise;
  auto pairs = http::ParseQuery(target.substr(q + 1));
  auto terms = store.Verify("PUT", [&](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : pairs) {
      if (k == name) return v;
    }
    return std::nullopt;
  });
  // A URL that fails verification just gets the ordinary limit; ServeSignedRequest is what refuses
  // it.
  if (!terms.ok()) return otherwise;
  return terms->upload_id.empty() ? max_object : static_cast<uint64_t>(terms->length);
}

}  // namespace korvane::objstore
