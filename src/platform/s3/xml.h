// A small XML reader and writer for the store's request and answer bodies.
//
// S3 speaks plain XML: elements, character data, entities and the odd CDATA
// section; no DTDs. XmlElement keeps each element's local name (a namespace
// prefix is dropped), its own character data and its children in order;
// attributes are skipped (the store's answers carry none we need). A document
// type declaration is refused rather than interpreted. Values are plain data;
// safe to share between threads when not modified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::s3 {

struct XmlElement {
  std::string name;
  std::string text;  // character data directly inside this element, entities decoded
  std::vector<XmlElement> children;

  // The first child named `name`, or nullptr.
  const XmlElement* Child(std::string_view child_name) const;
  // Every child named `name`, in document order.
  std::vector<const XmlElement*> Children(std::string_view child_name) const;
  // The text of the first child named `name`; empty when there is none.
  std::string ChildText(std::string_view child_name) const;
};

// Parses one document. Corruption when it is not well-formed XML or nests
// deeper than 64 elements.
Result<XmlElement> ParseXml(std::string_view doc);

// Escapes &, <, >, " and ' for element content.
std::string XmlEscape(std::string_view s);

// Writes `e` back as XML without a declaration or namespace: a leaf as its
// escaped text, an element with children as its children only.
std::string WriteXml(const XmlElement& e);

}  // namespace korvane::s3
