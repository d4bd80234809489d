#include "tools/version/version.hpp"

#ifndef TLSGATE_VERSION
#error "TLSGATE_VERSION comes from the build"
#endif

namespace tools {

const char kVersion[] = TLSGATE_VERSION;

// Kept in every executable that links this file, referenced or not, so that
// `strings tlsgate | grep 'tlsgate version'` tells which release it is.
[[gnu::used]] const char kVersionLine[] = "tlsgate version " TLSGATE_VERSION;

}  // namespace tools
