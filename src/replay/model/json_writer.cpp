#include "replay/model/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvane::replay {
namespace {

// Bytes a double can take: at most 17 significant digits, a sign, a point and
// up to 5 leading zeros in plain form, or an exponent "e-324".
constexpr std::size_t kMaxDoubleChars = 32;
// Room WriteDouble needs: more than the text, as the digits of the plain form
// are moved in fixed-size blocks that may run past its end.
constexpr std::size_t kDoubleRoom = 48;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

char* Copy(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// Worst case of WriteString: every byte becomes "\u00XX".
std::size_t MaxStringChars(std::string_view text) { return 6 * text.size() + 2; }

// Writes `text` as a JSON string literal at `p`; returns the end. With
// kHtmlSafe, '<', '>', '&' and the JavaScript line ends U+2028 and U+2029 are
// written as Unicode escapes as well, so the text can sit inside HTML.
template <bool kHtmlSafe>
char* WriteString(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (!kHtmlSafe || (c != '<' && c != '>' && c != '&'))) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (c >= 0x80) {
      len = Utf8SequenceLength(text, i);
      const bool line_end = kHtmlSafe && len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
      if (len != 0 && !line_end) {
        i += len;
        continue;
      }
    }
    p = Copy(p, text.substr(run, i - run));
    if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(c);
    } else if (c == '\n') {
      p = Copy(p, "\\n");
    } else if (c == '\r') {
      p = Copy(p, "\\r");
    } else if (c == '\t') {
      p = Copy(p, "\\t");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      p = Copy(p, "\\u00");
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    } else if (len == 3) {  // U+2028 or U+2029
      p = Copy(p, text[i + 2] == '\xA8' ? std::string_view("\\u2028") : std::string_view("\\u2029"));
      i += 2;
    } else {
      p = Copy(p, "\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
    }
    run = ++i;
  }
  p = Copy(p, text.substr(run));
  *p++ = '"';
  return p;
}

// `sci` as written by to_chars, with a negative exponent's leading zero
// dropped ("1e-07" becomes "1e-7"; "1e+21" and "1e-100" stay).
char* WriteExponentForm(char* p, std::string_view sci) {
  const std::size_t e = sci.find('e');
  if (sci[e + 1] == '-' && sci[e + 2] == '0') {
    p = Copy(p, sci.substr(0, e + 2));
    return Copy(p, sci.substr(e + 3));
  }
  return Copy(p, sci);
}

// `sci` ("-d.ddde+XX") in plain notation: the same digits, padded with zeros.
char* WritePlainForm(char* p, std::string_view sci) {
  if (sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  char digit_buf[20];  // the first digit, then those after the point
  std::size_t n = 0;
  digit_buf[n++] = sci[0];
  for (std::size_t i = 2; i < e; ++i) digit_buf[n++] = sci[i];
  const std::string_view digits(digit_buf, n);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < 0) {
    const std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
    p = Copy(p, "0.");
    std::memset(p, '0', zeros);
    return Copy(p + zeros, digits);
  }
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (n <= whole) {
    p = Copy(p, digits);
    std::memset(p, '0', whole - n);
    return p + (whole - n);
  }
  p = Copy(p, digits.substr(0, whole));
  *p++ = '.';
  return Copy(p, digits.substr(whole));
}

// Two decimal digits per entry: "00", "01", ... "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

using Uint128 = unsigned __int128;

// 5^k for k <= kMaxPow5, with the bit length of each.
constexpr int kMaxPow5 = 55;  // 5^55 < 2^128 <= 5^56
struct Pow5Table {
  Uint128 value[kMaxPow5 + 1];
  int bits[kMaxPow5 + 1];
};
constexpr Pow5Table kPow5 = [] {
  Pow5Table t{};
  Uint128 v = 1;
  for (int k = 0; k <= kMaxPow5; ++k, v *= 5) {
    t.value[k] = v;
    int bits = 0;
    for (Uint128 x = v; x != 0; x >>= 1) ++bits;
    t.bits[k] = bits;
  }
  return t;
}();

// The shortest digits of a positive double that is not a whole number, found
// with exact integer arithmetic: the value is m * 2^-q = m * 5^q / 10^q, and
// it reads back from any decimal within half a unit in the last place of it
// (ends included when the significand is even, as round-half-even reading
// gives). Dropping r digits is possible when the multiple of 10^r nearest the
// value lies within that half unit; that only grows harder with r, so the
// largest r that works gives the shortest digits, and the nearest multiple
// (ties to even) is the one written, as std::to_chars picks. Fills `digits`
// (at most 17 of them) and `fraction` (how many of them follow the point);
// false when the value is outside what 128 bits hold (tiny values, long
// fractions), a power of two (whose interval is lopsided) or subnormal.
bool ShortestFraction(double magnitude, std::uint64_t* digits, int* fraction) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0 || mantissa == 0) return false;
  const std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
  const int t = std::countr_zero(full);
  const std::uint64_t m = full >> t;
  const int q = 1075 - biased - t;  // value = m * 2^-q
  if (q <= 0 || q > kMaxPow5) return false;
  const bool even = t > 0;
  const int m_bits = 64 - std::countl_zero(m);
  // Whether r digits can go; when they can, *out holds the rest, rounded.
  const auto fits = [&](int r, Uint128* out) {
    const int k = q - r;
    if (m_bits + kPow5.bits[k] > 128) return false;
    const Uint128 w = Uint128{m} * kPow5.value[k];  // value * 10^(q-r) * 2^r
    if (r == 0) {
      *out = w;
      return true;
    }
    Uint128 rest = w >> r;
    const Uint128 dropped = w & ((Uint128{1} << r) - 1);  // in units of 10^-(q-r) / 2^r
    const Uint128 half = Uint128{1} << (r - 1);
    Uint128 off = dropped;
    if (dropped > half || (dropped == half && (rest & 1))) {
      ++rest;
      off = (Uint128{1} << r) - dropped;
    }
    // off / 2^r units of 10^-(q-r) against half an ulp, 2^-q / 2.
    const Uint128 lhs = off << (t + 1);
    if (even ? lhs > kPow5.value[k] : lhs >= kPow5.value[k]) return false;
    *out = rest;
    return true;
  };
  // log10 of the interval's width, 5^q / 2^t, is about where r ends up.
  int r = std::clamp((q * 69897 - t * 30103) / 100000, 0, q - 1);
  Uint128 rest;
  if (fits(r, &rest)) {
    Uint128 next;
    while (r + 1 < q && fits(r + 1, &next)) ++r, rest = next;
  } else {
    do {
      if (r == 0) return false;
    } while (!fits(--r, &rest));
  }
  if (rest >= 100000000000000000u) return false;  // never more than 17 digits; kept as a guard
  *digits = static_cast<std::uint64_t>(rest);
  *fraction = q - r;
  return true;
}

// Writes the eight decimal digits of `v` < 10^8, leading zeros included.
void WriteEightDigits(char* p, std::uint32_t v) {
  const std::uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
}

// How many decimal digits `v` > 0 has.
int DigitCount(std::uint64_t v) {
  static constexpr auto kPow10 = [] {
    std::array<std::uint64_t, 20> t{};
    std::uint64_t v = 1;
    for (auto& e : t) e = v, v *= 10;
    return t;
  }();
  // floor(log2 v) * 1233 / 4096 is floor(log10 v) or one less.
  const int guess = ((63 - std::countl_zero(v)) * 1233) >> 12;
  return guess + 1 + (v >= kPow10[guess + 1]);
}

// Writes `digits` (fewer than 10^17) with `fraction` of them after the point
// ("0.00ddd" when there are fewer digits than that, with at most five zeros).
char* WritePlainDigits(char* p, std::uint64_t digits, int fraction) {
  // The 17 digits, leading zeros included, at buf[8, 25); the rest of buf is
  // there to be read by the block copies.
  char buf[48] = {};
  buf[8] = static_cast<char>('0' + digits / 10000000000000000u);
  WriteEightDigits(buf + 9, static_cast<std::uint32_t>(digits / 100000000 % 100000000));
  WriteEightDigits(buf + 17, static_cast<std::uint32_t>(digits % 100000000));
  const int n = DigitCount(digits);
  const char* first = buf + 25 - n;
  if (n > fraction) {
    const int whole = n - fraction;  // 1..16, as is fraction
    std::memcpy(p, first, 16);
    p += whole;
    *p++ = '.';
    std::memcpy(p, first + whole, 16);
    return p + fraction;
  }
  std::memcpy(p, "0.000000", 8);
  p += 2 + (fraction - n);
  std::memcpy(p, first, 17);
  return p + n;
}

// Whole numbers below this have their integer digits as their shortest form:
// every integer of smaller magnitude is a double of its own.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Writes `value` at `p` (room for kDoubleRoom); returns the end.
char* WriteDouble(char* p, double value) {
  if (!std::isfinite(value)) {
    *p++ = '0';
    return p;
  }
  const double magnitude = std::fabs(value);
  // Replay frames hold mostly whole numbers (field of view, offsets, flags
  // kept as doubles) and values widened from floats; both take a short path.
  if (magnitude < kExactIntegers && value == std::trunc(value)) {
    if (value == 0) return std::signbit(value) ? Copy(p, "-0") : Copy(p, "0");
    return std::to_chars(p, p + kMaxDoubleChars, static_cast<std::int64_t>(value)).ptr;
  }
  // Between 1e-6 and 2^53 the shortest plain form is the shortest digits
  // written out, found exactly when 128 bits are enough (values widened from
  // floats, most doubles above 0.1), else by to_chars' fixed form.
  if (magnitude >= 1e-6 && magnitude < kExactIntegers) {
    std::uint64_t digits;
    int fraction;
    if (ShortestFraction(magnitude, &digits, &fraction)) {
      if (value < 0) *p++ = '-';
      return WritePlainDigits(p, digits, fraction);
    }
    auto [end, ec] = std::to_chars(p, p + kMaxDoubleChars, value, std::chars_format::fixed);
    assert(ec == std::errc());
    return end;
  }
  // Scientific notation gives the shortest digits ("d.ddde+XX"); plain
  // notation is laid out from them, because to_chars' own fixed form prints
  // large values exactly (1e21 - 2^17 as 999999999999999868928) rather than
  // the shortest digits padded with zeros (999999999999999900000).
  char buf[kMaxDoubleChars];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) return WriteExponentForm(p, sci);
  return WritePlainForm(p, sci);
}

}  // namespace

void AppendJsonDouble(std::string& out, double value) {
  char buf[kDoubleRoom];
  out.append(buf, static_cast<std::size_t>(WriteDouble(buf, value) - buf));
}

void AppendJsonString(std::string& out, std::string_view text) {
  const std::size_t old = out.size();
  out.resize(old + MaxStringChars(text));
  char* end = WriteString<false>(out.data() + old, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void JsonWriter::Grow(std::size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n + 256)); }

void JsonWriter::TextKey(std::string_view key) {
  char* p = StartValue(MaxStringChars(key) + 1);
  p = html_safe_ ? WriteString<true>(p, key) : WriteString<false>(p, key);
  *p++ = ':';
  Commit(p);
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  char* p = StartValue(MaxStringChars(value));
  Commit(html_safe_ ? WriteString<true>(p, value) : WriteString<false>(p, value));
  need_comma_ = true;
}

void JsonWriter::Double(double value) {
  char* p = StartValue(kDoubleRoom);
  Commit(WriteDouble(p, value));
  need_comma_ = true;
}

std::string JsonWriter::Take() {
  buf_.resize(len_);
  std::string text = std::move(buf_);
  buf_ = std::string();
  Clear();
  return text;
}

void JsonWriter::Clear() {
  len_ = 0;
  need_comma_ = false;
#ifndef NDEBUG
  depth_ = 0;
#endif
}

}  // namespace korvane::replay
