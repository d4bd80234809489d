// The project version, one for both executables (set in CMakeLists.txt).
#pragma once

namespace tools {

// "0.2.0" and the like.
extern const char kVersion[];

}  // namespace tools
