#include "replay/model/json_writer.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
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
