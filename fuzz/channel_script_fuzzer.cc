// Feeds arbitrary bytes to the Dart-side script parser: it must never crash,
// and every step it returns must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velko_engine::ScriptStep;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int previous_line = 0;
  for (const ScriptStep& step : velko_engine::ParseChannelScript(text)) {
    // Lines are numbered from 1 and steps come in line order, one per line.
    if (step.line <= previous_line) std::abort();
    previous_line = step.line;
    if (step.kind == ScriptStep::Kind::kSend) {
      if (step.channel.empty() || step.message.size() > size / 2) std::abort();
      (void)velko_engine::HexEncode(step.message.data(), step.message.size());
    }
    if (step.kind == ScriptStep::Kind::kError &&
        velko_engine::FormatScriptError(step).find('\n') !=
            std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
