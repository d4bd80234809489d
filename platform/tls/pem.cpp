/*
 * Scans text for PEM blocks and decodes their base64 bodies. NextPemBlock looks for a BEGIN marker
 * that starts a line and hands the text from there to parseBlockAt; on failure it searches on just
 * behind that marker. parseBlockAt reads the label, skips header lines, finds the END line with
 * the same label and passes what lies between to DecodeBase64. The parsers work on views of the
 * caller's text and move the caller's view only on success; only the label and the decoded bytes
 * are copied out.
 */
#include "platform/tls/pem.hpp"

#include <array>
#include <cstdint>

namespace platform::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its line end) and returns it.
std::string_view takeLine(std::string_view& s) {
  std::size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  // Without a line end the whole rest is the line and s becomes empty; otherwise at least the
  // newline is consumed, so loops over takeLine end.
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The position of the next "-----BEGIN " that starts a line, or npos.
std::size_t findBegin(std::string_view data, std::size_t from) {
  while (true) {
    std::size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos || at == 0 || data[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Parses one block whose BEGIN line starts at the front of text. On success
// moves text past the END line.
std::optional<PemBlock> parseBlockAt(std::string_view& text) {
  std::string_view rest = text;
  // Trimming may have taken the space that ends "-----BEGIN " itself.
  std::string_view beginLine = trimRight(takeLine(rest));
  // Both markers must fit before either is cut off: 11 + 5 = 16 characters, so "-----BEGIN -----"
  // passes with an empty label and anything shorter is refused.
  if (beginLine.size() < kBegin.size() + kDashes.size()) return std::nullopt;
  beginLine.remove_prefix(kBegin.size());
  if (!beginLine.ends_with(kDashes)) return std::nullopt;
  std::string_view type = beginLine.substr(0, beginLine.size() - kDashes.size());

  // Optional "Name: value" header lines precede the base64 body.
  std::string_view body = rest;
  while (true) {
    // Reading from a probe leaves the first line that is no header in body. The base64 alphabet
    // has no colon, so a body line is not taken for a header.
    std::string_view probe = body;
    std::string_view line = takeLine(probe);
    if (line.find(':') == std::string_view::npos || line.starts_with(kDashes)) break;
    body = probe;
  }

  std::size_t bodyEnd = 0;
  std::string_view after;
  for (std::string_view scan = body;;) {
    if (scan.empty()) return std::nullopt;
    // Taken before takeLine moves scan, so that the body ends just before the END line.
    std::size_t lineStart = static_cast<std::size_t>(scan.data() - body.data());
    std::string_view line = trimRight(takeLine(scan));
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    if (lead.starts_with(kEnd)) {
      std::string_view endType = lead.substr(kEnd.size());
      if (!endType.ends_with(kDashes)) return std::nullopt;
      endType.remove_suffix(kDashes.size());
      if (endType != type) return std::nullopt;
      bodyEnd = lineStart;
      after = scan;
      break;
    }
  }

  auto decoded = DecodeBase64(body.substr(0, bodyEnd));
  if (!decoded) return std::nullopt;
  text = after;
  return PemBlock{std::string(type), std::move(*decoded)};
}

constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int quads = 0;  // symbols in the current group of four
  int padding = 0;
  for (char c : text) {
    if (isBlank(c)) continue;
    if (c == '=') {
      // Padding may only close the final group, after at least two symbols.
      if (quads < 2 || quads + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    std::int8_t v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++quads == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      quads = 0;
    }
  }
  if (padding > 0) {
    if (quads + padding != 4) return std::nullopt;
  } else if (quads != 0) {
    return std::nullopt;
  }
  // Two symbols carry 12 bits, whose top 8 are one byte; three carry 18 bits, or two bytes. "TQ=="
  // gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, "M".
  if (quads == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (quads == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::optional<PemBlock> NextPemBlock(std::string_view& data) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = findBegin(data, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view text = data.substr(at);
    if (auto block = parseBlockAt(text)) {
      data = text;
      return block;
    }
    // Resuming behind the marker, not behind the failed block, lets a good block that follows an
    // unfinished one still be found.
    from = at + kBegin.size();
  }
}

std::string FormatTypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

}  // namespace platform::tls
