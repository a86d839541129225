// Feeds arbitrary bytes to the Dart-side script parser: it must never crash,
// every step it returns must be well formed, and the same text fed one line at
// a time (as live input arrives) must give the same steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "channel_script.h"

namespace {

using velko_engine::ScriptStep;

constexpr int kMaxNumber = 32767;

bool InRange(int value) { return value >= 1 && value <= kMaxNumber; }

void CheckStep(const ScriptStep& step, size_t size) {
  switch (step.kind) {
    case ScriptStep::Kind::kSend:
      if (step.channel.empty() || step.message.size() > size / 2) std::abort();
      (void)velko_engine::HexEncode(step.message.data(), step.message.size());
      break;
    case ScriptStep::Kind::kResize:
      if (!InRange(step.width) || !InRange(step.height)) std::abort();
      break;
    case ScriptStep::Kind::kDpi:
      if (!InRange(step.dpi)) std::abort();
      break;
    case ScriptStep::Kind::kEcho:
      if (step.text.empty() || step.text.size() > 40 ||
          step.text.find_first_of(" \t\r\n") != std::string::npos) {
        std::abort();
      }
      break;
    case ScriptStep::Kind::kError:
      if (velko_engine::FormatScriptError(step).find('\n') !=
          std::string_view::npos) {
        std::abort();
      }
      break;
    default:
      if (velko_engine::StepWord(step.kind) == "error") std::abort();
      break;
  }
}

bool SameStep(const ScriptStep& a, const ScriptStep& b) {
  return a.kind == b.kind && a.line == b.line && a.channel == b.channel &&
         a.message == b.message && a.milliseconds == b.milliseconds &&
         a.width == b.width && a.height == b.height && a.dpi == b.dpi &&
         a.text == b.text && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<ScriptStep> steps = velko_engine::ParseChannelScript(text);
  int previous_line = 0;
  for (const ScriptStep& step : steps) {
    // Lines are numbered from 1 and steps come in line order, one per line.
    if (step.line <= previous_line) std::abort();
    previous_line = step.line;
    CheckStep(step, size);
  }

  // Line by line, as live input: the byte order mark belongs to a file only.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  size_t next = 0;
  int line = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    ScriptStep step;
    if (velko_engine::ParseScriptLine(++line, text.substr(0, end), &step)) {
      if (next >= steps.size() || !SameStep(step, steps[next])) std::abort();
      ++next;
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (next != steps.size()) std::abort();
  return 0;
}
