// The findings of one check run, in the order they were found: one line
// each, the file path first, then what holds or what would go wrong. Owned
// by the run; single-threaded.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::check {

enum class Severity { kNote, kWarning, kError };

struct Finding {
  std::string where;  // a path as the operator typed it, or ":PORT"
  Severity severity;
  std::string text;
};

class Report {
 public:
  void Note(std::string where, std::string text);
  void Warn(std::string where, std::string text);
  // An error is something that keeps the proxy from starting every gate.
  void Fail(std::string where, std::string text);

  bool Failed() const { return failed_; }
  const std::vector<Finding>& Findings() const { return findings_; }

  // "where: text", "where: warning: text" or "where: error: text" a line.
  void Print(std::ostream& out) const;

 private:
  std::vector<Finding> findings_;
  bool failed_ = false;
};

}  // namespace tools::check
