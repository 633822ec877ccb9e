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
// Room WriteJsonDouble needs: more than the text, as the digits of the plain
// form are stored in whole words that may run past its end.
constexpr std::size_t kDoubleRoom = kJsonDoubleRoom;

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

// Bytes written as they are: printable ASCII other than '"' and '\\', and
// with kHtmlSafe other than '<', '>' and '&' too.
template <bool kHtmlSafe>
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  if (kHtmlSafe) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}();

// Copies `n` <= 32 bytes with at most two fixed-size copies of each size.
void CopyShort(char* p, const char* s, std::size_t n) {
  if (n >= 16) {
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
}

// Writes `text` as a JSON string literal at `p`; returns the end. With
// kHtmlSafe, '<', '>', '&' and the JavaScript line ends U+2028 and U+2029 are
// written as Unicode escapes as well, so the text can sit inside HTML.
template <bool kHtmlSafe>
char* WriteString(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  // Most texts are short ids and names with nothing to escape: checked
  // without branches, then copied whole.
  if (text.size() <= 32) {
    bool plain = true;
    for (const char c : text) plain &= kPlainBytes<kHtmlSafe>[static_cast<unsigned char>(c)];
    if (plain) {
      CopyShort(p, text.data(), text.size());
      p += text.size();
      *p++ = '"';
      return p;
    }
  }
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

using Uint128 = unsigned __int128;

// 5^k for k <= 27, the powers of five below 2^64.
constexpr int kMaxPow5 = 27;
constexpr auto kPow5 = [] {
  std::array<std::uint64_t, kMaxPow5 + 1> t{};
  std::uint64_t v = 1;
  for (auto& e : t) e = v, v *= 5;
  return t;
}();
// Bit lengths of those powers: 5^k * m fits in 64 bits when the lengths of
// the two add up to 64 at most.
constexpr auto kPow5Bits = [] {
  std::array<int, kMaxPow5 + 1> t{};
  for (int k = 0; k <= kMaxPow5; ++k) t[k] = 64 - std::countl_zero(kPow5[k]);
  return t;
}();

// The rounding step of ShortestFraction: `w` is the value times 10^k and 2^r
// (r bits below the last digit kept); true, with the value rounded to k
// digits after the point times 10^k in *out, when that is no farther from it
// than `limit` / 2^r times 10^-k. In 64-bit arithmetic when w and the shifts
// fit, as they do for values widened from floats.
template <typename Uint>
bool RoundsWithin(Uint w, int r, std::uint64_t limit, Uint128* out) {
  const Uint unit = Uint{1} << r;
  const Uint dropped = w & (unit - 1);
  const Uint half = unit >> 1;
  // Rounded to nearest, ties to even; no branches, as either way is as likely.
  const Uint rest = (w >> r) + ((dropped > half) | ((dropped == half) & (r > 0) & static_cast<bool>((w >> r) & 1)));
  if (std::min(dropped, unit - dropped) > limit) return false;
  *out = rest;
  return true;
}

// The shortest digits of m * 2^-q (q >= 1, the significand of a double with
// its t trailing zero bits stripped, so not a whole number), found with exact
// integer arithmetic: the value is m * 5^q / 10^q, and it reads back from any
// decimal within half a unit in the last place of it (ends included when the
// significand is even, as round-half-even reading gives). A decimal with k
// digits after the point does when the multiple of 10^-k nearest the value
// lies within that half unit; that only grows harder as k shrinks, so the
// least k that works gives the shortest digits, and the nearest multiple
// (ties to even) is the one written, as std::to_chars picks. Fills `digits`
// (at most 17 of them) and `fraction` (k); false when 64-bit powers of five
// are not enough (more than 27 digits after the point). Not for a power of
// two, whose interval is lopsided.
bool ShortestFraction(std::uint64_t m, int t, int q, std::uint64_t* digits, int* fraction) {
  const bool even = t > 0;
  const int m_bits = 64 - std::countl_zero(m);
  // Whether k digits after the point are enough; when they are, *out holds
  // the value rounded to them, times 10^k.
  const auto fits = [&](int k, Uint128* out) {
    if (k > kMaxPow5) return false;
    const int r = q - k;  // bits below the candidate's last digit (none at k = q: exact)
    // The distance to the candidate, d * 10^-k * 2^-r, against half an ulp,
    // 2^-(q+t+1): d * 2^(t+1) <= 5^k (< for an odd significand).
    const std::uint64_t limit = (even ? kPow5[k] : kPow5[k] - 1) >> (t + 1);
    if (m_bits + kPow5Bits[k] <= 64 && r < 64) return RoundsWithin<std::uint64_t>(m * kPow5[k], r, limit, out);
    return RoundsWithin<Uint128>(Uint128{m} * kPow5[k], r, limit, out);
  };
  // q - log10 of the interval's width, 5^q / 2^t, is about where k ends up.
  int k = q - std::clamp((q * 69897 - t * 30103) / 100000, 0, q - 1);
  Uint128 rest;
  if (fits(k, &rest)) {
    Uint128 shorter;
    while (k > 1 && fits(k - 1, &shorter)) --k, rest = shorter;
  } else {
    do {
      if (k >= q) return false;
    } while (!fits(++k, &rest));
  }
  if (rest >= 100000000000000000u) return false;  // never more than 17 digits; kept as a guard
  *digits = static_cast<std::uint64_t>(rest);
  *fraction = k;
  return true;
}

// Powers of ten up to 10^19.
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t v = 1;
  for (auto& e : t) e = v, v *= 10;
  return t;
}();

// How many decimal digits `v` > 0 has.
int DigitCount(std::uint64_t v) {
  // floor(log2 v) * 1233 / 4096 is floor(log10 v) or one less.
  const int guess = ((63 - std::countl_zero(v)) * 1233) >> 12;
  return guess + 1 + (v >= kPow10[guess + 1]);
}

// The eight decimal digits of `v` < 10^8 as ASCII, leading zeros included,
// the first digit in the lowest byte. Splits into halves of four digits, then
// two, then one, each step for all lanes at once with multiplications that
// cannot carry from lane to lane (v * 5243 >> 19 is v / 100 for v < 10^4,
// v * 103 >> 10 is v / 10 for v < 100).
std::uint64_t EightDigits(std::uint64_t v) {
  const std::uint64_t x = (v / 10000) | ((v % 10000) << 32);
  const std::uint64_t hundreds = ((x * 5243) >> 19) & 0x0000007F0000007Fu;
  const std::uint64_t y = hundreds | ((x - hundreds * 100) << 16);
  const std::uint64_t tens = ((y * 103) >> 10) & 0x000F000F000F000Fu;
  const std::uint64_t z = tens | ((y - tens * 10) << 8);
  return z | 0x3030303030303030u;
}

void StoreWord(char* p, std::uint64_t word) { std::memcpy(p, &word, 8); }

// Writes `v` < 10^17 as exactly `n` digits (1 to 24, leading zeros as
// needed) at `p`, storing whole words that may reach 8 bytes past the end;
// returns the end.
char* WriteDigits(char* p, std::uint64_t v, int n) {
  // Each word is stored with its unwanted leading digits shifted out; the
  // next store covers the bytes that shift leaves behind.
  if (n <= 8) {
    StoreWord(p, EightDigits(v) >> (8 * (8 - n)));
  } else if (n <= 16) {
    StoreWord(p, EightDigits(v / 100000000) >> (8 * (16 - n)));
    StoreWord(p + n - 8, EightDigits(v % 100000000));
  } else {
    StoreWord(p, EightDigits(v / 10000000000000000u) >> (8 * (24 - n)));
    StoreWord(p + n - 16, EightDigits(v / 100000000 % 100000000));
    StoreWord(p + n - 8, EightDigits(v % 100000000));
  }
  return p + n;
}

// Writes `digits` in plain notation with `fraction` of them after the point;
// `whole` is the part before it.
char* WritePlainDigits(char* p, std::uint64_t whole, std::uint64_t digits, int fraction) {
  p = WriteDigits(p, whole, whole == 0 ? 1 : DigitCount(whole));
  *p++ = '.';
  return WriteDigits(p, whole == 0 ? digits : digits - whole * kPow10[fraction], fraction);
}

// Whole numbers below this have their integer digits as their shortest form:
// every integer of smaller magnitude is a double of its own.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// WriteJsonDouble for any value, through to_chars.
[[gnu::noinline]] char* WriteDoubleInGeneral(char* p, double value) {
  if (!std::isfinite(value)) {
    *p++ = '0';
    return p;
  }
  const double magnitude = std::fabs(value);
  if (magnitude < kExactIntegers && value == std::trunc(value)) {
    if (value == 0) return std::signbit(value) ? Copy(p, "-0") : Copy(p, "0");
    return std::to_chars(p, p + kMaxDoubleChars, static_cast<std::int64_t>(value)).ptr;
  }
  // Between 1e-6 and 2^53 the shortest plain form is the shortest digits
  // written out: to_chars' fixed form gives it directly.
  if (magnitude >= 1e-6 && magnitude < kExactIntegers) {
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

// Replay frames hold mostly values widened from floats and whole numbers
// (field of view, offsets, flags kept as doubles): those are told apart by
// their bits and written here; the rest goes through to_chars.
char* WriteJsonDouble(char* p, double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>(bits >> 52) & 0x7FF;
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if ((bits << 1) == 0) return bits == 0 ? Copy(p, "0") : Copy(p, "-0");
  // Subnormals and values from 2^53 on (with infinities and NaNs) are left to
  // the general path.
  if (biased == 0 || biased > 1075) return WriteDoubleInGeneral(p, value);
  const std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
  const int t = std::countr_zero(full);
  const std::uint64_t m = full >> t;
  const int q = 1075 - biased - t;  // the magnitude is m * 2^-q
  char* out = p + (bits >> 63);
  *p = '-';
  if (q <= 0) {  // a whole number below 2^53
    const std::uint64_t whole = m << -q;
    return WriteDigits(out, whole, DigitCount(whole));
  }
  // Below 1e-6 the form is the exponent one.
  if ((bits & ~(std::uint64_t{1} << 63)) < std::bit_cast<std::uint64_t>(1e-6)) return WriteDoubleInGeneral(p, value);
  std::uint64_t digits;
  int fraction;
  if (mantissa == 0) {
    // 2^-q (q < 20 from 1e-6 on): its q digits after the point, 5^q, are the
    // shortest, as any shorter decimal is farther off than the neighbouring
    // doubles.
    digits = kPow5[q];
    fraction = q;
  } else if (!ShortestFraction(m, t, q, &digits, &fraction)) {
    return WriteDoubleInGeneral(p, value);
  }
  // The shortest digits keep the whole part: they lie closer to the value
  // than any whole number does.
  return WritePlainDigits(out, q < 53 ? m >> q : 0, digits, fraction);
}

void AppendJsonDouble(std::string& out, double value) {
  char buf[kDoubleRoom];
  out.append(buf, static_cast<std::size_t>(WriteJsonDouble(buf, value) - buf));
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
