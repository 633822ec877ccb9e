#include "platform/s3/client.h"

#include <cstdlib>

#include "platform/s3/client_call.h"

namespace korvane::s3 {

namespace {

bool VirtualHostable(const std::string& bucket) {
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !bucket.empty();
}

std::string StatusCodeName(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return std::to_string(status);
  }
}

class StreamedBody : public ObjectBody {
 public:
  explicit StreamedBody(std::unique_ptr<HttpStream> stream) : stream_(std::move(stream)) {
    const HttpResponse& h = stream_->head();
    std::string len = h.Header("content-length");
    length_ = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
    etag_ = h.Header("etag");
    content_type_ = h.Header("content-type");
  }
  Result<size_t> Read(char* buf, size_t n) override { return stream_->Read(buf, n); }
  int64_t content_length() const override { return length_; }
  const std::string& etag() const override { return etag_; }
  const std::string& content_type() const override { return content_type_; }

 private:
  std::unique_ptr<HttpStream> stream_;
  int64_t length_;
  std::string etag_;
  std::string content_type_;
};

}  // namespace

Status RemoteError(const std::string& what, long http_status, const std::string& body) {
  std::string code, message;
  if (!body.empty()) {
    Result<XmlElement> doc = ParseXml(body);
    if (doc.ok() && doc->name == "Error") {
      code = doc->ChildText("Code");
      message = doc->ChildText("Message");
    }
  }
  if (code.empty()) code = StatusCodeName(http_status);
  std::string text = what + ": HTTP " + std::to_string(http_status) + " " + code;
  if (!message.empty()) text += ": " + message;
  return Status::Remote(static_cast<int>(http_status), code, text);
}

Result<Client::Endpoint> ParseEndpoint(const std::string& url) {
  Client::Endpoint ep;
  size_t sep = url.find("://");
  if (sep == std::string::npos) return Status::InvalidArgument("s3: endpoint without scheme: " + url);
  ep.scheme = url.substr(0, sep);
  for (char& c : ep.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ep.scheme != "http" && ep.scheme != "https") {
    return Status::InvalidArgument("s3: endpoint scheme must be http or https: " + url);
  }
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  ep.host = rest.substr(0, slash);
  if (slash != std::string::npos) ep.base_path = rest.substr(slash);
  while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  if (ep.host.empty() || ep.host.find_first_of("@?# ") != std::string::npos ||
      ep.base_path.find_first_of("?#") != std::string::npos) {
    return Status::InvalidArgument("s3: malformed endpoint: " + url);
  }
  for (char& c : ep.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Browsers and curl leave a default port out of Host; so must the signature.
  std::string default_port = ep.scheme == "http" ? ":80" : ":443";
  if (ep.host.size() > default_port.size() && ep.host.ends_with(default_port) && ep.host.back() != ']') {
    ep.host.resize(ep.host.size() - default_port.size());
  }
  return ep;
}

Result<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  if (options.bucket.empty()) return Status::InvalidArgument("s3: no bucket");
  if (options.region.empty()) return Status::InvalidArgument("s3: no region");
  if (options.access_key.empty() || options.secret_key.empty()) return Status::InvalidArgument("s3: no keys");
  if (options.endpoint.empty()) {
    // AWS: the regional endpoint, bucket in the host name where DNS allows it.
    options.endpoint = "https://s3." + options.region + ".amazonaws.com";
    options.force_path_style = !VirtualHostable(options.bucket);
  }
  Result<Endpoint> server = ParseEndpoint(options.endpoint);
  if (!server.ok()) return server.status();
  Result<Endpoint> pub = ParseEndpoint(options.public_endpoint.empty() ? options.endpoint : options.public_endpoint);
  if (!pub.ok()) return pub.status();
  return std::unique_ptr<Client>(new Client(std::move(options), *server, *pub));
}

Client::Client(ClientOptions options, Endpoint server, Endpoint public_endpoint)
    : options_(std::move(options)),
      server_(std::move(server)),
      public_(std::move(public_endpoint)),
      signer_(options_.access_key, options_.secret_key, options_.region),
      transport_(options_.transport) {}

void Client::Address(const Endpoint& ep, const std::string& key, std::string* host, std::string* path) const {
  std::string encoded_key = UriEncode(key, true);
  if (options_.force_path_style) {
    *host = ep.host;
    *path = ep.base_path + "/" + UriEncode(options_.bucket, false);
    if (!key.empty()) *path += "/" + encoded_key;
  } else {
    *host = options_.bucket + "." + ep.host;
    *path = ep.base_path + "/" + encoded_key;
  }
}

HttpRequest Client::Sign(const Call& call) const {
  SignedRequest sr;
  sr.method = call.method;
  std::string host;
  Address(server_, call.key, &host, &sr.canonical_uri);
  sr.query = call.query;
  sr.payload_hash = call.stream ? std::string(kUnsignedPayload)
                    : call.text ? Sha256Hex(*call.text)
                                : std::string(kEmptyPayloadHash);
  std::string date = AmzDate(std::chrono::system_clock::now());
  sr.headers = call.headers;
  sr.headers.emplace_back("Host", host);
  sr.headers.emplace_back("x-amz-date", date);
  sr.headers.emplace_back("x-amz-content-sha256", sr.payload_hash);

  HttpRequest req;
  req.method = call.method;
  req.url = server_.scheme + "://" + host + sr.canonical_uri;
  if (!sr.query.empty()) req.url += "?" + CanonicalQuery(sr.query);
  for (const auto& [name, value] : sr.headers) req.headers.push_back(name + ": " + value);
  req.headers.push_back("Authorization: " + signer_.Authorization(sr, date));
  req.body = call.stream;
  req.body_length = call.length;
  return req;
}

Result<HttpResponse> Client::Execute(const ContextPtr& ctx, const Call& call) const {
  StringReader text_reader(call.text ? std::string_view(*call.text) : std::string_view());
  Call sent = call;
  if (call.text) {
    sent.stream = nullptr;
    sent.length = call.text->size();
  }
  HttpRequest req = Sign(sent);
  if (call.text) req.body = &text_reader;
  Result<HttpResponse> resp = transport_.Do(ctx, req);
  if (!resp.ok()) return resp.status();
  if (resp->status >= 300) {
    return RemoteError("s3 " + call.method + " " + (call.key.empty() ? options_.bucket : call.key), resp->status,
                       resp->body);
  }
  return resp;
}

Result<XmlElement> Client::ExecuteXml(const ContextPtr& ctx, const Call& call, std::string_view root) const {
  Result<HttpResponse> resp = Execute(ctx, call);
  if (!resp.ok()) return resp.status();
  Result<XmlElement> doc = ParseXml(resp->body);
  if (!doc.ok()) return doc.status().WithContext("s3 " + call.method + " " + call.key);
  // Some calls (completion above all) can fail after a 200 status line.
  if (doc->name == "Error") return RemoteError("s3 " + call.method + " " + call.key, resp->status, resp->body);
  if (doc->name != root) return Status::Corruption("s3: unexpected answer " + doc->name);
  return doc;
}

Status Client::PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type,
                         Reader& body, uint64_t length) const {
  Call call{.method = "PUT", .key = key, .headers = {{"Content-Type", content_type}}};
  call.stream = &body;
  call.length = length;
  return Execute(ctx, call).status();
}

Result<std::unique_ptr<ObjectBody>> Client::GetObject(const ContextPtr& ctx, const std::string& key,
                                                      std::optional<ByteRange> range) const {
  Call call{.method = "GET", .key = key};
  if (range) {
    std::string spec = "bytes=" + std::to_string(range->offset) + "-";
    if (range->length >= 0) spec += std::to_string(range->offset + range->length - 1);
    call.headers.emplace_back("Range", spec);
  }
  Result<std::unique_ptr<HttpStream>> st = transport_.Open(ctx, Sign(call));
  if (!st.ok()) return st.status();
  long status = (*st)->head().status;
  if (status >= 300) {
    Result<std::string> body = ReadAll(**st);
    return RemoteError("s3 GET " + key, status, body.ok() ? *body : std::string());
  }
  return std::unique_ptr<ObjectBody>(new StreamedBody(std::move(*st)));
}

Result<ObjectInfo> Client::HeadObject(const ContextPtr& ctx, const std::string& key) const {
  Result<HttpResponse> resp = Execute(ctx, Call{.method = "HEAD", .key = key});
  if (!resp.ok()) return resp.status();
  ObjectInfo info;
  info.size = std::strtoll(resp->Header("content-length").c_str(), nullptr, 10);
  info.etag = resp->Header("etag");
  info.content_type = resp->Header("content-type");
  return info;
}

Status Client::DeleteObject(const ContextPtr& ctx, const std::string& key) const {
  return Execute(ctx, Call{.method = "DELETE", .key = key}).status();
}

Result<ObjectPage> Client::ListObjects(const ContextPtr& ctx, const std::string& prefix, const std::string& token,
                                       int max_keys) const {
  Call call{.method = "GET", .query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}}};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!token.empty()) call.query.emplace_back("continuation-token", token);
  Result<XmlElement> doc = ExecuteXml(ctx, call, "ListBucketResult");
  if (!doc.ok()) return doc.status();
  ObjectPage page;
  for (const XmlElement* c : doc->Children("Contents")) {
    page.objects.push_back(
        ListedObject{c->ChildText("Key"), std::strtoll(c->ChildText("Size").c_str(), nullptr, 10), c->ChildText("ETag")});
  }
  if (doc->ChildText("IsTruncated") == "true") {
    page.next_token = doc->ChildText("NextContinuationToken");
    if (page.next_token.empty()) return Status::Corruption("s3: truncated listing without a continuation token");
  }
  return page;
}

}  // namespace korvane::s3
