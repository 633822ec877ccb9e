#include "replay/model/json_writer.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace korvane::replay {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

// Plain decimals between 1e-6 and 1e21, exponent form outside, always the
// fewest digits that read back to the same double.
const DoubleCase kDoubles[] = {
    {0.0, "0"},
    {-0.0, "-0"},
    {1.0, "1"},
    {-2.5, "-2.5"},
    {64.0, "64"},
    {0.1, "0.1"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1.0 / 3.0, "0.3333333333333333"},
    {123456789.125, "123456789.125"},
    {9007199254740993.0, "9007199254740992"},
    {1152921504606846976.0, "1152921504606847000"},
    {1e20, "100000000000000000000"},
    {9.999999999999999e20, "999999999999999900000"},
    {1e21, "1e+21"},
    {-1.5e300, "-1.5e+300"},
    {DBL_MAX, "1.7976931348623157e+308"},
    {0.000001, "0.000001"},
    {0.0000012345, "0.0000012345"},
    {9.99e-7, "9.99e-7"},
    {1e-7, "1e-7"},
    {-1.2345e-7, "-1.2345e-7"},
    {1e-10, "1e-10"},
    {1e-100, "1e-100"},
    {5e-324, "5e-324"},
};

TEST(JsonWriterTest, DoublesUseTheShortestFormThatReadsBack) {
  for (const DoubleCase& c : kDoubles) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendJsonDouble(out, c.value);
    EXPECT_EQ(out, c.text);
    const double back = std::strtod(out.c_str(), nullptr);
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    EXPECT_EQ(back, c.value);
  }
}

// The shortest digits of `value` (to_chars' scientific form) laid out in plain
// notation: what every double between 1e-6 and 1e21 must be written as.
std::string PlainShortest(double value) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string sci(buf, end);
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, 1) + (e > 2 ? sci.substr(2, e - 2) : "");
  int exponent = std::stoi(sci.substr(e + 1));
  if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Whole numbers and values widened from floats take short paths through the
// writer; they must give the same text as the shortest digits laid out.
TEST(JsonWriterTest, DoublesOfEveryKindMatchTheShortestDigits) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {0.5, -0.5, 1e-6, -1e-6, 9007199254740991.0, -9007199254740991.0, 4503599627370495.5,
                                1e15, 123456789012345.6, 0.1f, 578.5538940429688, 1e20, 9.999999999999999e20};
  for (int i = 0; i < 200000; ++i) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(f);
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d) && std::fabs(d) >= 1e-6 && std::fabs(d) < 1e21) values.push_back(d);
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))) * (i % 2 ? 1 : -1));
    values.push_back(std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 20)));
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 100.0);
    // Every significand width and scale, the few-digit decimals whose
    // neighbours tie, and the powers of two with their lopsided intervals.
    const std::uint64_t bits = rng() >> (rng() % 64);
    values.push_back(std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(rng() % 90)));
    values.push_back(static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<double>(rng() % 16)));
    values.push_back(std::ldexp(1.0, -static_cast<int>(rng() % 21)) * (rng() % 2 ? 3.0 : 1.0));
    values.push_back(std::nextafter(values.back(), rng() % 2 ? 0.0 : 1e300));
  }
  size_t failures = 0;
  for (double v : values) {
    double magnitude = std::fabs(v);
    if (v == 0 || magnitude < 1e-6 || magnitude >= 1e21) continue;
    std::string out;
    AppendJsonDouble(out, v);
    if (out != PlainShortest(v) && ++failures <= 10) ADD_FAILURE() << out << " vs " << PlainShortest(v);
  }
  EXPECT_EQ(failures, 0u);
}

TEST(JsonWriterTest, NonFiniteDoublesBecomeZero) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    AppendJsonDouble(out, v);
    EXPECT_EQ(out, "0");
  }
}

TEST(JsonWriterTest, StringsAreEscapedAndValidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"中文 😀", "\"中文 😀\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"cut\xe4\xb8", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},             // truncated sequence
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                    // overlong '/'
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},   // surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Texts of every length around the short ones copied whole, plain or with
  // an escape at either end.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN";
  for (size_t n = 0; n <= letters.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string text = letters.substr(0, n);
    std::string out;
    AppendJsonString(out, text);
    EXPECT_EQ(out, "\"" + text + "\"");
    out.clear();
    AppendJsonString(out, "\n" + text + "\\");
    EXPECT_EQ(out, "\"\\n" + text + "\\\\\"");
  }
}

// An HTML-safe writer gives the text of the plain writer with '<', '>', '&',
// U+2028 and U+2029 escaped, in keys and values alike; everything else as before.
TEST(JsonWriterTest, HtmlSafeWriterEscapesWhatHtmlAndScriptsWouldRead) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"line\xe2\x80\xa8" "end\xe2\x80\xa9", R"("line\u2028end\u2029")"},
      {"\xe2\x80\xaa\xe2\x82\xac", "\"\xe2\x80\xaa\xe2\x82\xac\""},  // other three-byte sequences stay
      {"\xe2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                      // truncated: replaced, not escaped
      {"say \"<\"\n", R"("say \"\u003c\"\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    JsonWriter w;
    w.SetHtmlSafe(true);
    w.BeginObject();
    w.Key(c.in);
    w.String(c.in);
    w.EndObject();
    EXPECT_EQ(w.text(), "{" + c.out + ":" + c.out + "}");
    std::string plain;
    AppendJsonString(plain, "<&>");
    EXPECT_EQ(plain, R"("<&>")");
  }
}

// Literal keys, laid out when compiled, give the bytes of the same keys
// written as texts, at every length up to the longest, after a value or not.
TEST(JsonWriterTest, LiteralKeysAreWrittenAsTextKeysAre) {
  auto literal = [](JsonWriter& w) {
    w.Key("x");
    w.Int(1);
    w.Key("ct");
    w.BeginObject();
    w.Key("tick");
    w.Null();
    w.EndObject();
    w.Key("seven77");
    w.Bool(true);
    w.Key("eight888");
    w.Bool(false);
    w.Key("weaponPaint");
    w.Double(0.5);
    w.Key("sixteen_16_bytes");
    w.String("s");
    w.Key("twenty-eight bytes: ~'()*+,.");
    w.BeginArray();
    w.EndArray();
  };
  auto text = [](JsonWriter& w) {
    w.Key(std::string_view("x"));
    w.Int(1);
    w.Key(std::string("ct"));
    w.BeginObject();
    w.Key(std::string("tick"));
    w.Null();
    w.EndObject();
    w.Key(std::string_view("seven77"));
    w.Bool(true);
    w.Key(std::string_view("eight888"));
    w.Bool(false);
    w.Key(std::string_view("weaponPaint"));
    w.Double(0.5);
    w.Key(std::string_view("sixteen_16_bytes"));
    w.String("s");
    w.Key(std::string_view("twenty-eight bytes: ~'()*+,."));
    w.BeginArray();
    w.EndArray();
  };
  JsonWriter a, b;
  a.BeginObject();
  literal(a);
  a.EndObject();
  b.BeginObject();
  text(b);
  b.EndObject();
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.text(), R"({"x":1,"ct":{"tick":null},"seven77":true,"eight888":false,"weaponPaint":0.5,)"
                      R"("sixteen_16_bytes":"s","twenty-eight bytes: ~'()*+,.":[]})");
}

TEST(JsonWriterTest, CommasFollowTheNesting) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Double(0.5);
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[-1,18446744073709551615,{},[],null],"b":false,"c":0.5})");

  EXPECT_EQ(w.Take(), R"({"a":[-1,18446744073709551615,{},[],null],"b":false,"c":0.5})");
  w.BeginArray();
  w.String("x");
  w.EndArray();
  EXPECT_EQ(w.text(), R"(["x"])");
}

}  // namespace
}  // namespace korvane::replay
