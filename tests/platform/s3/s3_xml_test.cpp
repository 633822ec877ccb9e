// The store's XML: reading answers and writing bucket rules.
#include <gtest/gtest.h>

#include "platform/s3/bucket_rules.h"
#include "platform/s3/xml.h"

namespace korvane::s3 {
namespace {

TEST(S3Xml, ReadsStoreAnswers) {
  // The document mixes an XML declaration, a default namespace, a comment, whitespace between
  // elements, entities, a CDATA section and a prefixed name, so one parse shows that none of them
  // disturbs the lookups below.
  auto doc = ParseXml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
      "  <!-- comment --><Bucket>b</Bucket>\n"
      "  <Part><PartNumber>1</PartNumber><ETag>&quot;9b2c&quot;</ETag><Size>8388608</Size></Part>\n"
      "  <Part><PartNumber>2</PartNumber><ETag><![CDATA[\"a<b\"]]></ETag></Part>\n"
      "  <s3:Key>&#20013;&#x6587; &amp; &lt;&gt;&apos;</s3:Key><Empty/>\n"
      "</ListPartsResult>");
  ASSERT_TRUE(doc.ok()) << doc.status().ToString();
  EXPECT_EQ(doc->name, "ListPartsResult");
  auto parts = doc->Children("Part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->ChildText("ETag"), "\"9b2c\"");
  EXPECT_EQ(parts[0]->ChildText("Size"), "8388608");
  // Inside CDATA the < is plain text, so the value must come out unparsed, with its quotes kept as
  // they are for the entity form above.
  EXPECT_EQ(parts[1]->ChildText("ETag"), "\"a<b\"");
  // One reference is decimal and one hexadecimal, and both must become UTF-8. The lookup by "Key"
  // finds <s3:Key>, so names match without their prefix.
  EXPECT_EQ(doc->ChildText("Key"), "中文 & <>'");
  // An element without content still yields a node; only an absent one yields null.
  ASSERT_NE(doc->Child("Empty"), nullptr);
  EXPECT_EQ(doc->Child("Missing"), nullptr);
}

TEST(S3Xml, RefusesMalformedDocuments) {
  // Each entry has its own defect, such as crossed tags, an unquoted attribute, a second root or
  // an entity declared in a DOCTYPE.
  const char* bad[] = {
      "",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a>&unknown;</a>",
      "<a>&#xZZ;</a>",
      "<a x=1></a>",
      "<a/><b/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a><![CDATA[x</a>",
      "<a/ >",
  };
  for (const char* doc : bad) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(ParseXml(doc).ok());
  }
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_FALSE(ParseXml(deep).ok());
}

TEST(S3BucketRules, CorsRoundTrip) {
  // The second rule leaves its id, two lists and last value unset, so the comparison also shows
  // that absent parts come back absent.
  std::vector<CorsRule> rules = {
      {"korvane-browser", {"https://site.example"}, {"GET", "HEAD", "PUT"}, {"Content-Type", "Range", "x-amz-*"},
       {"ETag", "Content-Length"}, 3600},
      {"", {"*"}, {"GET"}, {}, {}, std::nullopt},
  };
  auto back = DecodeCors(EncodeCors(rules));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, rules);
  // The input is well-formed, so the refusal comes from its root element alone.
  EXPECT_FALSE(DecodeCors("<LifecycleConfiguration/>").ok());
}

// A rule of another owner keeps whatever it holds, even parts we do not model.
TEST(S3BucketRules, LifecycleKeepsForeignRulesVerbatim) {
  const std::string foreign =
      "<Rule><ID>theirs</ID><Filter><And><Prefix>logs/</Prefix><Tag><Key>k</Key><Value>v</Value></Tag></And>"
      "</Filter><Status>Enabled</Status><Transition><Days>30</Days><StorageClass>GLACIER</StorageClass>"
      "</Transition></Rule>";
  auto read = DecodeLifecycle("<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                              foreign + "</LifecycleConfiguration>");
  ASSERT_TRUE(read.ok()) << read.status().ToString();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].id, "theirs");
  // The prefix is found although it sits inside <And> next to a tag condition.
  EXPECT_EQ((*read)[0].prefix, "logs/");

  LifecycleRule ours;
  ours.id = "korvane-abort-uploads";
  ours.prefix = "demos/";
  ours.abort_incomplete_upload_days = 7;
  std::vector<LifecycleRule> merged = {ours, (*read)[0]};
  std::string xml = EncodeLifecycle(merged);
  // A byte-for-byte search: reordered or re-indented elements inside the foreign rule would fail
  // here.
  EXPECT_NE(xml.find(foreign), std::string::npos) << xml;

  auto again = DecodeLifecycle(xml);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].id, "korvane-abort-uploads");
  // The test never sets a status on this rule, so "Enabled" is supplied without the caller's help.
  EXPECT_EQ((*again)[0].status, "Enabled");
  EXPECT_EQ((*again)[0].prefix, "demos/");
  EXPECT_EQ((*again)[0].abort_incomplete_upload_days, 7);
  EXPECT_EQ((*again)[1].original_xml, foreign);
}

}  // namespace
}  // namespace korvane::s3
