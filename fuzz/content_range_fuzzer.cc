// Feeds arbitrary bytes to ParseContentRange as a server's Content-Range and
// to AnswerToRange with it: no crash, a range it takes is in order and
// written in its one form, and only a range that is exactly the rest of the
// MSI is appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/download_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ContentRange> range = ParseContentRange(text);
  if (range) {
    if (range->first > range->last || range->last >= range->complete) abort();
    // Only leading zeros and the case of "bytes" may differ from this.
    const std::string plain = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" +
                              std::to_string(range->complete);
    if (text.size() < plain.size()) abort();
    const std::optional<ContentRange> again = ParseContentRange(plain);
    if (!again || again->first != range->first || again->last != range->last ||
        again->complete != range->complete) {
      abort();
    }
    const RangeAnswer answer =
        AnswerToRange(range->first, range->complete, 206, text);
    const bool rest = range->first > 0 && range->last == range->complete - 1;
    if ((answer == RangeAnswer::kAppend) != rest) abort();
  } else if (AnswerToRange(1, 2, 206, text) == RangeAnswer::kAppend) {
    abort();
  }
  return 0;
}
