#include "platform/s3/xml.h"

#include <cstdint>

namespace korvane::s3 {

namespace {

constexpr int kMaxDepth = 64;

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  Result<XmlElement> Document() {
    if (!SkipMisc()) return Fail("bad prolog");
    if (!Peek('<')) return Fail("no root element");
    XmlElement root;
    if (!Element(root, 0)) return Fail(error_);
    if (!SkipMisc() || pos_ != doc_.size()) return Fail("text after the root element");
    return root;
  }

 private:
  Status Fail(std::string_view what) const {
    return Status::Corruption("xml: " + std::string(what) + " at byte " + std::to_string(pos_));
  }
  bool Error(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  bool Peek(char c) const { return pos_ < doc_.size() && doc_[pos_] == c; }
  bool StartsWith(std::string_view s) const { return doc_.substr(pos_, s.size()) == s; }
  void SkipSpace() {
    while (pos_ < doc_.size() && (doc_[pos_] == ' ' || doc_[pos_] == '\t' || doc_[pos_] == '\r' || doc_[pos_] == '\n'))
      ++pos_;
  }
  // Moves past the next `end`; false when it never comes.
  bool SkipPast(std::string_view end) {
    size_t at = doc_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Whitespace, processing instructions and comments outside the root.
  bool SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (StartsWith("<!")) {
        return false;  // DOCTYPE and friends: never sent by a store
      } else {
        return true;
      }
    }
  }

  static bool NameChar(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=' || c == '<');
  }

  std::string Name() {
    size_t start = pos_;
    while (pos_ < doc_.size() && NameChar(doc_[pos_])) ++pos_;
    return std::string(doc_.substr(start, pos_ - start));
  }

  static std::string LocalName(const std::string& qname) {
    size_t colon = qname.find(':');
    return colon == std::string::npos ? qname : qname.substr(colon + 1);
  }

  bool Attributes() {
    for (;;) {
      SkipSpace();
      if (Peek('>') || Peek('/')) return true;
      if (Name().empty()) return Error("bad attribute");
      SkipSpace();
      if (!Peek('=')) return Error("attribute without value");
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return Error("unquoted attribute");
      char quote = doc_[pos_++];
      size_t end = doc_.find(quote, pos_);
      if (end == std::string_view::npos) return Error("unterminated attribute");
      pos_ = end + 1;
    }
  }

  bool Entity(std::string& out) {
    size_t end = doc_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return Error("bad entity");
    std::string_view name = doc_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return Error("bad character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (d < 0) return Error("bad character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) return Error("character reference out of range");
      }
      AppendUtf8(out, cp);
    } else {
      return Error("unknown entity");
    }
    return true;
  }

  bool Content(XmlElement& e, int depth) {
    for (;;) {
      if (pos_ >= doc_.size()) return Error("unterminated element " + e.name);
      char c = doc_[pos_];
      if (c == '&') {
        if (!Entity(e.text)) return false;
      } else if (c != '<') {
        e.text += c;
        ++pos_;
      } else if (StartsWith("</")) {
        return true;
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return Error("unterminated comment");
      } else if (StartsWith("<![CDATA[")) {
        size_t start = pos_ + 9;
        if (!SkipPast("]]>")) return Error("unterminated CDATA");
        e.text.append(doc_.substr(start, pos_ - 3 - start));
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>")) return Error("unterminated processing instruction");
      } else {
        e.children.emplace_back();
        if (!Element(e.children.back(), depth + 1)) return false;
      }
    }
  }

  bool Element(XmlElement& e, int depth) {
    if (depth >= kMaxDepth) return Error("nested too deep");
    ++pos_;  // '<'
    std::string qname = Name();
    if (qname.empty()) return Error("element without a name");
    e.name = LocalName(qname);
    if (!Attributes()) return false;
    if (StartsWith("/>")) {
      pos_ += 2;
      return true;
    }
    if (!Peek('>')) return Error("bad start tag " + qname);
    ++pos_;
    if (!Content(e, depth)) return false;
    pos_ += 2;  // "</"
    if (Name() != qname) return Error("mismatched end tag for " + qname);
    SkipSpace();
    if (!Peek('>')) return Error("bad end tag");
    ++pos_;
    return true;
  }

  std::string_view doc_;
  size_t pos_ = 0;
  std::string error_;
};

void Write(const XmlElement& e, std::string& out) {
  out += '<' + e.name + '>';
  if (e.children.empty()) {
    out += XmlEscape(e.text);
  } else {
    for (const XmlElement& c : e.children) Write(c, out);
  }
  out += "</" + e.name + '>';
}

}  // namespace

const XmlElement* XmlElement::Child(std::string_view child_name) const {
  for (const XmlElement& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::Children(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

std::string XmlElement::ChildText(std::string_view child_name) const {
  const XmlElement* c = Child(child_name);
  return c ? c->text : std::string();
}

Result<XmlElement> ParseXml(std::string_view doc) { return Parser(doc).Document(); }

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WriteXml(const XmlElement& e) {
  std::string out;
  Write(e, out);
  return out;
}

}  // namespace korvane::s3
