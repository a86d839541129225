#include "journal_lines.h"

#include <utility>

namespace velko_engine {

JournalLines::JournalLines(size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1) {}

void JournalLines::Set(size_t index, std::wstring text) {
  if (index < first_) return;  // scrolled out already
  if (index - first_ >= lines_.size() + capacity_) {
    // Far past the kept lines: none of them stays.
    lines_.clear();
    first_ = index;
  }
  while (end() <= index) lines_.emplace_back();
  lines_[index - first_] = std::move(text);
  Trim();
}

void JournalLines::set_capacity(size_t capacity) {
  capacity_ = capacity > 0 ? capacity : 1;
  Trim();
}

void JournalLines::Trim() {
  while (lines_.size() > capacity_) {
    lines_.pop_front();
    ++first_;
  }
}

}  // namespace velko_engine
