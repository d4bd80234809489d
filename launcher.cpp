// The gate launcher: configuration in, one running HTTPS gate per name out.
#include "types.hpp"

void Start() {}
