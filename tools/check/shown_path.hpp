// How a path under the checked working directory is shown: as the operator
// named the directory ("-C /etc/tlsgate" gives "/etc/tlsgate/config/..."),
// or relative to it when the check runs in it. A plain value.
#pragma once

#include <string>
#include <string_view>

namespace tools::check {

class ShownPath {
 public:
  explicit ShownPath(std::string directory) : prefix_(std::move(directory)) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }
  // relative is written as the proxy names it, "./" and all; the "./" goes.
  std::string operator()(std::string_view relative) const {
    if (relative.substr(0, 2) == "./") relative.remove_prefix(2);
    return prefix_ + std::string(relative);
  }

 private:
  std::string prefix_;
};

}  // namespace tools::check
