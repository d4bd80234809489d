// The test backend: plain HTTP on port 3000 answering every ordinary request
// with "HELLOWWWW\n".
#include "types.hpp"

platform::task::Task<void> Test() { co_return; }
