// Splitting of comma-separated lists: HTTP's list fields (RFC 9110 section
// 5.6.1: Connection, Transfer-Encoding, Content-Length, Trailer...) and the
// NO_PROXY setting. Items are views into the list, trimmed at both ends; no
// copy, no allocation. Pure; any thread.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace platform::text {

// Whether items that are empty after trimming ("a,,b", "a,", "") reach the
// caller. Most lists ignore them; a parser that must reject "5," keeps them.
enum class EmptyItems { kSkip, kKeep };

// What is trimmed from both ends of an item: HTTP's optional white space
// (space and tab), or that and CR and LF too.
enum class ItemSpace { kOws, kOwsAndLineEnds };

constexpr bool IsItemSpace(char c, ItemSpace space) {
  return c == ' ' || c == '\t' || (space == ItemSpace::kOwsAndLineEnds && (c == '\r' || c == '\n'));
}

constexpr std::string_view TrimItem(std::string_view s, ItemSpace space) {
  while (!s.empty() && IsItemSpace(s.front(), space)) s.remove_prefix(1);
  while (!s.empty() && IsItemSpace(s.back(), space)) s.remove_suffix(1);
  return s;
}

// Calls f(item) for each item of list in order. f returns void, or bool where
// false stops the walk early; the result is false when it was stopped. With
// EmptyItems::kKeep an empty list is one empty item.
template <class F>
requires std::invocable<F&, std::string_view>
constexpr bool ForEachListItem(std::string_view list, EmptyItems empty, F&& f,
                               ItemSpace space = ItemSpace::kOws) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimItem(list.substr(0, comma), space);
    if (!item.empty() || empty == EmptyItems::kKeep) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view>>) {
        f(item);
      } else if (!f(item)) {
        return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace platform::text
