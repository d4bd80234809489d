// The entry module's own declarations: the entry point's two tasks.
#pragma once

#include "platform/task/executor.hpp"

// The gate launcher: loads the configuration and starts one HTTPS gate per
// configured name. Runs once on a task of its own and returns when every gate
// has been started.
void Start();

// The test backend: plain HTTP on port 3000 answering "HELLOWWWW\n". Returns
// only when its server stops serving (for instance when the port is taken).
platform::task::Task<void> Test();
