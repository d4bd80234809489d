/*
 * Turns the text of one YAML scalar into a typed Value, and a Value back into text, without
 * keeping any state between calls other than one cached C locale. Untagged text falls through a
 * fixed series of tests in ResolvePlain, where the first match wins and text is the last resort,
 * so the order of the tests is part of the typing rules. Tagged text goes through ResolveTagged,
 * which applies the same helpers but returns nullopt instead of falling back to text when a
 * standard tag does not fit. The number readers expect underscores to have been removed by their
 * caller.
 */
#include "platform/yaml/scalar.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace platform::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> forms) {
  for (auto form : forms)
    if (text == form) return true;
  return false;
}

bool isNull(std::string_view t) {
  return oneOf(t, {"", "~", "null", "Null", "NULL"});
}
// Only these three spellings count, so "tRUE", "yes" and "on" stay text.
bool isTrue(std::string_view t) {
  return oneOf(t, {"true", "True", "TRUE"});
}
bool isFalse(std::string_view t) {
  return oneOf(t, {"false", "False", "FALSE"});
}

Value makeBool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value makeFloat(double d) {
  Value v;
  v.kind = Kind::kFloat;
  v.floating = d;
  return v;
}

Value makeText(std::string_view t) {
  Value v;
  v.kind = Kind::kText;
  v.text.assign(t);
  return v;
}

// The leading dot is required: "inf" and "nan" contain no digits, fail the floating pattern as
// well, and end up as text. NaN has no signed form, so "-.nan" is text too.
std::optional<double> specialFloat(std::string_view t) {
  if (oneOf(t, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (oneOf(t, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (oneOf(t, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Consumes a run of digits at pos; returns their count.
size_t digitRun(std::string_view t, size_t& pos) {
  size_t start = pos;
  while (pos < t.size() && isDigit(t[pos])) ++pos;
  return pos - start;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool matchesFloatPattern(std::string_view t) {
  size_t pos = 0;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    if (digitRun(t, pos) == 0) return false;
  } else {
    if (digitRun(t, pos) == 0) return false;
    // The integer part has already supplied a digit, so the fraction may be empty: "1." matches,
    // while "." alone was refused above.
    if (pos < t.size() && t[pos] == '.') {
      ++pos;
      digitRun(t, pos);
    }
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    if (digitRun(t, pos) == 0) return false;
  }
  // Anything left over refuses the whole text; "1.2.3" stops at its second dot and does not match.
  return pos == t.size();
}

// The nearest double, with overflow to infinity and underflow to zero. The
// text has already matched the floating pattern, so it is plain ASCII.
double readFloat(const std::string& t) {
  // A fixed "C" locale keeps "." as the decimal point whatever locale the process has set. It is
  // created on the first call and then kept for the life of the process.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(t.c_str(), nullptr, cLocale);
}

std::string withoutUnderscores(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != '_') out += c;
  return out;
}

// A character that is no digit gives 99, which is above every base, so the caller's single "d >=
// base" test refuses both foreign characters and digits too large for the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Sign, then a base prefix ("0x", "0o", "0b"), a leading "0" for octal, or
// decimal digits; the value must fit 64 bits, signed first.
std::optional<Value> readInteger(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and is read as decimal. "010" loses its first zero and
  // is read in base 8 as 8, and "0x1F" gives 31.
  if (t.size() >= 2 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  // Reached with nothing left by an empty text, a bare sign, or a prefix without digits such as
  // "0x".
  if (t.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : t) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far in base 10, a next digit of 5 gives exactly the 64-bit
    // maximum and passes, while 6 lowers the quotient to 1844674407370955160 and is refused.
    if (magnitude > (kMax - std::uint64_t(d)) / std::uint64_t(base)) return std::nullopt;
    magnitude = magnitude * std::uint64_t(base) + std::uint64_t(d);
  }
  constexpr std::uint64_t kSignedMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  Value v;
  if (negative) {
    if (magnitude > kSignedMax + 1) return std::nullopt;
    v.kind = Kind::kInt;
    // The lowest signed value has a magnitude one above the signed maximum, so it cannot be made
    // by negating a positive signed integer and is returned directly.
    v.integer = magnitude == kSignedMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -std::int64_t(magnitude);
  } else if (magnitude <= kSignedMax) {
    v.kind = Kind::kInt;
    v.integer = std::int64_t(magnitude);
  } else {
    v.kind = Kind::kUint;
    v.unsignedInteger = magnitude;
  }
  return v;
}

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Reads one or two digits as a number; -1 when there are none.
int smallNumber(std::string_view t, size_t& pos, size_t minDigits) {
  size_t start = pos;
  int n = 0;
  while (pos < t.size() && pos - start < 2 && isDigit(t[pos])) n = n * 10 + (t[pos++] - '0');
  return pos - start >= minDigits ? n : -1;
}

bool expect(std::string_view t, size_t& pos, char c) {
  if (pos < t.size() && t[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// YYYY-M-D, alone or followed by "T", "t" or blanks and h:mm:ss[.fraction]
// with an optional zone ("Z", or +h, +hh:mm and the like).
bool isDateTime(std::string_view t) {
  // The shortest accepted form, "2024-1-2", has eight characters; the check also makes the fixed
  // reads of the first five characters below stay in range.
  if (t.size() < 8) return false;
  for (int i = 0; i < 4; ++i)
    if (!isDigit(t[i])) return false;
  if (t[4] != '-') return false;
  int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  size_t pos = 5;
  // At most two digits are taken, so a third one is left in place and fails the separator check
  // that follows.
  int month = smallNumber(t, pos, 1);
  if (month < 1 || month > 12 || !expect(t, pos, '-')) return false;
  int day = smallNumber(t, pos, 1);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against the real calendar: "2024-02-29" is a date, but "2023-02-29" is not
  // and stays text when it is untagged.
  int daysInMonth = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day < 1 || day > daysInMonth) return false;
  if (pos == t.size()) return true;

  if (t[pos] == 'T' || t[pos] == 't') {
    ++pos;
  } else if (t[pos] == ' ' || t[pos] == '\t') {
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
  } else {
    return false;
  }
  int hour = smallNumber(t, pos, 1);
  if (hour < 0 || hour > 23 || !expect(t, pos, ':')) return false;
  int minute = smallNumber(t, pos, 2);
  if (minute < 0 || minute > 59 || !expect(t, pos, ':')) return false;
  int second = smallNumber(t, pos, 2);
  if (second < 0 || second > 59) return false;
  if (expect(t, pos, '.') && digitRun(t, pos) == 0) return false;
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
  // Blanks may separate the time from a zone, as in "12:00:00 +2", but may not end the text.
  if (pos == t.size()) return t.back() != ' ' && t.back() != '\t';
  if (expect(t, pos, 'Z')) return pos == t.size();
  if (t[pos] != '+' && t[pos] != '-') return false;
  ++pos;
  int zoneHour = smallNumber(t, pos, 1);
  if (zoneHour < 0 || zoneHour > 23) return false;
  // Zone minutes need the colon. "+05:30" passes, while "+0530" leaves "30" unread and fails the
  // final check.
  if (expect(t, pos, ':')) {
    int zoneMinute = smallNumber(t, pos, 2);
    if (zoneMinute < 0 || zoneMinute > 59) return false;
  }
  return pos == t.size();
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks and blanks between groups are
// ignored, as block scalars of binary data carry them.
std::optional<std::string> decodeBase64(std::string_view t) {
  std::string compact;
  for (char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(compact.size() / 4 * 3);
  for (size_t i = 0; i < compact.size(); i += 4) {
    std::string_view group(compact.data() + i, 4);
    size_t pad = 0;
    // Padding is recognised only in the last group; an "=" anywhere else has no base64 value and
    // refuses the text. "TWE=" has one pad character, so its 24 bits yield two bytes, "Ma".
    if (i + 4 == compact.size()) {
      if (group[3] == '=') pad = 1;
      if (pad == 1 && group[2] == '=') pad = 2;
    }
    std::uint32_t bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = j < 4 - pad ? base64Value(group[j]) : 0;
      if (v < 0) return std::nullopt;
      bits = bits << 6 | std::uint32_t(v);
    }
    out += char(bits >> 16);
    if (pad < 2) out += char(bits >> 8 & 0xFF);
    if (pad < 1) out += char(bits & 0xFF);
  }
  return out;
}

}  // namespace

Tag ClassifyTag(std::string_view tag) {
  if (tag.empty()) return Tag::kNone;
  if (tag == "!") return Tag::kNonSpecific;
  // substr shortens its result when the tag is shorter than the prefix, so short tags simply
  // compare unequal.
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return Tag::kUnknown;
  std::string_view name = tag.substr(kTagPrefix.size());
  static constexpr std::pair<std::string_view, Tag> kNames[] = {
      {"str", Tag::kStr},       {"null", Tag::kNull},   {"bool", Tag::kBool},
      {"int", Tag::kInt},       {"float", Tag::kFloat}, {"timestamp", Tag::kTimestamp},
      {"binary", Tag::kBinary}, {"merge", Tag::kMerge}, {"map", Tag::kMap},
      {"seq", Tag::kSeq},
  };
  for (const auto& [n, t] : kNames)
    if (name == n) return t;
  return Tag::kUnknown;
}

Value ResolvePlain(std::string_view text) {
  if (isNull(text)) return Value{};
  if (isTrue(text)) return makeBool(true);
  if (isFalse(text)) return makeBool(false);
  if (auto special = specialFloat(text)) return makeFloat(*special);
  // Indexing is in range because the empty text was already taken as null. A form such as ".5_0"
  // fails the pattern here and, as the last float test needs a digit or sign in front, ends up as
  // text.
  if (text[0] == '.') {
    // Only a leading-dot decimal here; underscores are not removed for it.
    if (matchesFloatPattern(text)) return makeFloat(readFloat(std::string(text)));
  }
  // Dates are tested on the original text, before underscores are dropped.
  if (isDateTime(text)) {
    Value v;
    v.kind = Kind::kDateTime;
    return v;
  }
  std::string plain = withoutUnderscores(text);
  if (auto integer = readInteger(plain)) return *integer;
  // Catches numbers that the integer reader refused: "1_000.5" gives 1000.5, "08" is no octal
  // number and gives 8.0, and an integer beyond 64 bits becomes the nearest double. The first
  // character is taken from the original text, not from the stripped copy.
  if ((isDigit(text[0]) || text[0] == '+' || text[0] == '-') && matchesFloatPattern(plain))
    return makeFloat(readFloat(plain));
  return makeText(text);
}

std::optional<Value> ResolveTagged(Tag tag, std::string_view text) {
  switch (tag) {
    case Tag::kNone:
      return ResolvePlain(text);
    case Tag::kNonSpecific:
    case Tag::kStr:
    case Tag::kUnknown:
      return makeText(text);
    case Tag::kNull:
      if (isNull(text)) return Value{};
      return std::nullopt;
    case Tag::kBool:
      if (isTrue(text)) return makeBool(true);
      if (isFalse(text)) return makeBool(false);
      return std::nullopt;
    case Tag::kInt:
      // There is no fallback to floats here, so "08" and "1.5" are refused under this tag although
      // both are floats when untagged.
      return readInteger(withoutUnderscores(text));
    case Tag::kFloat: {
      // Borrows the plain rules and then widens integers, so "3" gives 3.0 and "0x10" gives 16.0.
      // Integers too large for a double's precision are rounded, and null, boolean, date or other
      // text is refused.
      Value v = ResolvePlain(text);
      if (v.kind == Kind::kFloat) return v;
      if (v.kind == Kind::kInt) return makeFloat(double(v.integer));
      if (v.kind == Kind::kUint) return makeFloat(double(v.unsignedInteger));
      return std::nullopt;
    }
    case Tag::kTimestamp:
      if (isDateTime(text)) {
        Value v;
        v.kind = Kind::kDateTime;
        return v;
      }
      return std::nullopt;
    case Tag::kBinary:
      // The decoded bytes are stored as text without any check of their encoding, and may include
      // zero bytes.
      if (auto bytes = decodeBase64(text)) return makeText(*bytes);
      return std::nullopt;
    case Tag::kMerge:
      if (text == "<<") return makeText(text);
      return std::nullopt;
    // A scalar can never satisfy a collection tag.
    case Tag::kMap:
    case Tag::kSeq:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string TextForm(const Value& value) {
  switch (value.kind) {
    case Kind::kText:
      return value.text;
    case Kind::kInt:
      return std::to_string(value.integer);
    case Kind::kUint:
      return std::to_string(value.unsignedInteger);
    case Kind::kBool:
      return value.boolean ? "true" : "false";
    case Kind::kFloat: {
      if (!std::isfinite(value.floating)) return {};
      // Plain notation of the largest double takes 309 digits.
      char buffer[400];
      // Tiny values need more room than the largest: the smallest positive double takes 326
      // characters in this notation, which still fits. to_chars writes no terminator, so the
      // string is built up to result.ptr.
      auto result =
          std::to_chars(buffer, buffer + sizeof buffer, value.floating, std::chars_format::fixed);
      return std::string(buffer, result.ptr);
    }
    default:
      return {};
  }
}

}  // namespace platform::yaml
