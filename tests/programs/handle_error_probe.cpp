// Calls HandleError once, for the end-to-end tests of the fatal path:
//   handle_error_probe TITLE TEXT   an error with that text
//   handle_error_probe TITLE        no error: HandleError returns, "returned" on stdout
#include <cstdio>
#include <string>

#include "pkg/helper/helper.hpp"

int main(int argc, char** argv) {
  std::string title = argc > 1 ? argv[1] : "";
  pkg::helper::Error err;
  if (argc > 2) err = std::string(argv[2]);
  pkg::helper::HandleError(err, title);
  std::puts("returned");
  return 0;
}
