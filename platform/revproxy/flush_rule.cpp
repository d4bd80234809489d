/*
 * Chooses between flushing at once and buffering, looking at the declared length first and the
 * media type second.
 */
#include "platform/revproxy/flush_rule.hpp"

#include <string_view>

namespace platform::revproxy {

bool ImmediateFlush(const http::Header& answerHeader, bool declaredLength) {
  if (!declaredLength) return true;
  const std::string* type = answerHeader.Get("Content-Type");
  if (!type) return false;
  std::string_view media = *type;
  // Without a ';' find gives npos and substr keeps the whole value, so "text/event-stream" and
  // "text/event-stream; charset=utf-8" compare alike.
  media = media.substr(0, media.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!media.empty() && space(media.front())) media.remove_prefix(1);
  while (!media.empty() && space(media.back())) media.remove_suffix(1);
  return http::EqualFold(media, "text/event-stream");
}

}  // namespace platform::revproxy
