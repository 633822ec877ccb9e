#include "platform/s3/bucket_rules.h"

#include <cstdlib>

#include "platform/s3/xml.h"

namespace korvane::s3 {

namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

std::string Tag(std::string_view name, std::string_view value) {
  std::string out = "<" + std::string(name) + ">";
  out += XmlEscape(value);
  out += "</" + std::string(name) + ">";
  return out;
}

std::vector<std::string> Texts(const XmlElement& e, std::string_view name) {
  std::vector<std::string> out;
  for (const XmlElement* c : e.Children(name)) out.push_back(c->text);
  return out;
}

std::optional<int> IntChild(const XmlElement* e, std::string_view name) {
  if (e == nullptr) return std::nullopt;
  const XmlElement* c = e->Child(name);
  if (c == nullptr) return std::nullopt;
  return std::atoi(c->text.c_str());
}

}  // namespace

std::string EncodeCors(const std::vector<CorsRule>& rules) {
  std::string out = "<CORSConfiguration xmlns=\"" + std::string(kNamespace) + "\">";
  for (const CorsRule& r : rules) {
    out += "<CORSRule>";
    if (!r.id.empty()) out += Tag("ID", r.id);
    for (const auto& v : r.allowed_origins) out += Tag("AllowedOrigin", v);
    for (const auto& v : r.allowed_methods) out += Tag("AllowedMethod", v);
    for (const auto& v : r.allowed_headers) out += Tag("AllowedHeader", v);
    for (const auto& v : r.expose_headers) out += Tag("ExposeHeader", v);
    if (r.max_age_seconds) out += Tag("MaxAgeSeconds", std::to_string(*r.max_age_seconds));
    out += "</CORSRule>";
  }
  out += "</CORSConfiguration>";
  return out;
}

Result<std::vector<CorsRule>> DecodeCors(std::string_view xml) {
  Result<XmlElement> doc = ParseXml(xml);
  if (!doc.ok()) return doc.status();
  if (doc->name != "CORSConfiguration") return Status::Corruption("s3: not a CORS configuration: " + doc->name);
  std::vector<CorsRule> out;
  for (const XmlElement* e : doc->Children("CORSRule")) {
    CorsRule r;
    r.id = e->ChildText("ID");
    r.allowed_origins = Texts(*e, "AllowedOrigin");
    r.allowed_methods = Texts(*e, "AllowedMethod");
    r.allowed_headers = Texts(*e, "AllowedHeader");
    r.expose_headers = Texts(*e, "ExposeHeader");
    r.max_age_seconds = IntChild(e, "MaxAgeSeconds");
    out.push_back(std::move(r));
  }
  return out;
}

std::string EncodeLifecycle(const std::vector<LifecycleRule>& rules) {
  std::string out = "<LifecycleConfiguration xmlns=\"" + std::string(kNamespace) + "\">";
  for (const LifecycleRule& r : rules) {
    if (!r.original_xml.empty()) {
      out += r.original_xml;
      continue;
    }
    out += "<Rule>";
    if (!r.id.empty()) out += Tag("ID", r.id);
    out += "<Filter>" + Tag("Prefix", r.prefix) + "</Filter>";
    out += Tag("Status", r.status);
    if (r.expiration_days) out += "<Expiration>" + Tag("Days", std::to_string(*r.expiration_days)) + "</Expiration>";
    if (r.abort_incomplete_upload_days) {
      out += "<AbortIncompleteMultipartUpload>" +
             Tag("DaysAfterInitiation", std::to_string(*r.abort_incomplete_upload_days)) +
             "</AbortIncompleteMultipartUpload>";
    }
    out += "</Rule>";
  }
  out += "</LifecycleConfiguration>";
  return out;
}

Result<std::vector<LifecycleRule>> DecodeLifecycle(std::string_view xml) {
  Result<XmlElement> doc = ParseXml(xml);
  if (!doc.ok()) return doc.status();
  if (doc->name != "LifecycleConfiguration") {
    return Status::Corruption("s3: not a lifecycle configuration: " + doc->name);
  }
  std::vector<LifecycleRule> out;
  for (const XmlElement* e : doc->Children("Rule")) {
    LifecycleRule r;
    r.id = e->ChildText("ID");
    r.status = e->ChildText("Status");
    // Older rules carry the prefix directly, newer ones inside a filter.
    if (const XmlElement* f = e->Child("Filter")) {
      const XmlElement* and_ = f->Child("And");
      r.prefix = (and_ ? and_ : f)->ChildText("Prefix");
    } else {
      r.prefix = e->ChildText("Prefix");
    }
    r.expiration_days = IntChild(e->Child("Expiration"), "Days");
    r.abort_incomplete_upload_days = IntChild(e->Child("AbortIncompleteMultipartUpload"), "DaysAfterInitiation");
    r.original_xml = WriteXml(*e);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvane::s3
