// JournalLines: the last lines of the journal that the view can show, with
// their numbers.
//
// The journal is numbered from 0 in step order and only ever grows; the view
// draws its newest lines, as many as fit. JournalLines keeps the newest
// `capacity` of them and forgets the older ones, so a script that runs for
// days costs the view no more than a screenful. A line may be replaced while
// it is kept (a `send` shows its outcome in its own line); a line older than
// the kept ones is ignored.
//
//   JournalLines lines(64);
//   lines.Set(0, L"sent");
//   lines.Set(0, L"sent -> reply");
//   for (size_t i = lines.first(); i < lines.end(); ++i) Draw(i + 1,
//   lines.at(i));
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace velko_engine {

class JournalLines {
 public:
  // Keeps at least one line.
  explicit JournalLines(size_t capacity);

  // Creates or replaces line `index`; lines skipped on the way are empty.
  void Set(size_t index, std::wstring text);

  // Keeps at most `capacity` (at least one) lines from now on, dropping the
  // oldest beyond it.
  void set_capacity(size_t capacity);
  size_t capacity() const { return capacity_; }

  // The kept lines are [first(), end()); end() is one past the newest line
  // ever set.
  size_t first() const { return first_; }
  size_t end() const { return first_ + lines_.size(); }
  size_t size() const { return lines_.size(); }
  const std::wstring& at(size_t index) const { return lines_[index - first_]; }

 private:
  void Trim();

  size_t capacity_;
  size_t first_ = 0;
  std::deque<std::wstring> lines_;
};

}  // namespace velko_engine
