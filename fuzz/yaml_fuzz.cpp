// Feeds arbitrary bytes to the configuration loader, then lists and looks up
// what it accepted. Every listed key must already be lower case.
//
// The decoder's sources are compiled into this file, not linked from the
// library, because only this translation unit carries the coverage
// instrumentation that guides the fuzzer; the library's copies of these
// symbols are then never pulled in.
#include <cstddef>
#include <cstdint>
#include <string_view>

// NOLINTBEGIN(bugprone-suspicious-include): on purpose, as said above.
#include "platform/yaml/decoder.cpp"
#include "platform/yaml/lower_case.cpp"
#include "platform/yaml/scalar.cpp"
#include "platform/yaml/store.cpp"
// NOLINTEND(bugprone-suspicious-include)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Smaller bounds than the loader's keep each run fast; the checks are the
  // same code.
  platform::yaml::Limits limits;
  limits.maxNodes = 100'000;
  limits.maxTextBytes = 1 << 20;
  limits.maxListedBytes = 1 << 20;
  platform::yaml::Store store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!store.Load(text, limits).empty()) return 0;
  auto keys = store.ListKeys();
  size_t looked = 0;
  for (const auto& key : keys) {
    if (platform::yaml::LowerCase(key) != key) __builtin_trap();
    (void)store.TextValue(key);
    if (++looked == 200) break;
  }
  (void)store.TextValue(text.substr(0, 64));
  return 0;
}
