/*
 * Collects findings in call order and prints them one to a line, while a separate flag records
 * whether any was an error.
 */
#include "tools/check/report.hpp"

namespace tools::check {

void Report::Note(std::string where, std::string text) {
  findings_.push_back({std::move(where), Severity::kNote, std::move(text)});
}

void Report::Warn(std::string where, std::string text) {
  findings_.push_back({std::move(where), Severity::kWarning, std::move(text)});
}

void Report::Fail(std::string where, std::string text) {
  findings_.push_back({std::move(where), Severity::kError, std::move(text)});
  // Nothing resets this, so one failure decides the outcome whatever is added later.
  failed_ = true;
}

void Report::Print(std::ostream& out) const {
  for (const Finding& f : findings_) {
    out << f.where << ": ";
    // Notes carry no label, which leaves "where: text".
    if (f.severity == Severity::kWarning) out << "warning: ";
    if (f.severity == Severity::kError) out << "error: ";
    out << f.text << '\n';
  }
}

}  // namespace tools::check
