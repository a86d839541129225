#include "channel_script.h"

#include <initializer_list>
#include <optional>
#include <utility>

namespace velko_engine {
namespace {

constexpr uint32_t kMaxMilliseconds = 2147483647u;
// Window sizes and DPIs.
constexpr int kMaxNumber = 32767;
// Words quoted in error messages are cut so that a garbage line cannot flood
// the output.
constexpr size_t kMaxQuotedWord = 40;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The word as it may appear in a message: cut, and with bytes that are not
// printable ASCII replaced, so the error line stays one readable line.
std::string Quote(std::string_view word) {
  std::string out = "\"";
  for (size_t i = 0; i < word.size() && i < kMaxQuotedWord; ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (word.size() > kMaxQuotedWord) out += "...";
  out += '"';
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ScriptStep Error(int line, std::string message) {
  ScriptStep step;
  step.kind = ScriptStep::Kind::kError;
  step.line = line;
  step.error = std::move(message);
  return step;
}

ScriptStep ParseSend(int line, const std::vector<std::string_view>& words) {
  if (words.size() < 2) return Error(line, "send: missing channel");
  ScriptStep step;
  step.kind = ScriptStep::Kind::kSend;
  step.line = line;
  step.channel = std::string(words[1]);
  size_t digits = 0;
  for (size_t w = 2; w < words.size(); ++w) digits += words[w].size();
  if (digits % 2 != 0) {
    return Error(line, "send: odd number of hexadecimal digits");
  }
  step.message.reserve(digits / 2);
  int high = -1;
  for (size_t w = 2; w < words.size(); ++w) {
    for (char c : words[w]) {
      const int value = HexDigit(c);
      if (value < 0)
        return Error(line, "send: bad hexadecimal " + Quote(words[w]));
      if (high < 0) {
        high = value;
      } else {
        step.message.push_back(static_cast<uint8_t>(high << 4 | value));
        high = -1;
      }
    }
  }
  return step;
}

// A `sleep` or `freeze` step: one number of milliseconds.
ScriptStep ParseMilliseconds(int line,
                             const std::vector<std::string_view>& words,
                             ScriptStep::Kind kind) {
  const std::string word(words[0]);
  if (words.size() != 2)
    return Error(line, word + ": expected one number of milliseconds");
  uint64_t value = 0;
  for (char c : words[1]) {
    if (c < '0' || c > '9')
      return Error(line, word + ": bad number " + Quote(words[1]));
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxMilliseconds) {
      return Error(line, word + ": number too large " + Quote(words[1]));
    }
  }
  ScriptStep step;
  step.kind = kind;
  step.line = line;
  step.milliseconds = static_cast<uint32_t>(value);
  return step;
}

// Parses a decimal number from 1 to kMaxNumber into `value`.
bool ParseNumber(std::string_view word, int* value) {
  int number = 0;
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > kMaxNumber) return false;
  }
  if (number < 1) return false;
  *value = number;
  return true;
}

// Reads the words after the step's name as exactly `out.size()` numbers from 1
// to kMaxNumber. Returns the error message, or nothing when all are read.
std::optional<std::string> ReadNumbers(
    const std::vector<std::string_view>& words, const char* expected,
    std::initializer_list<int*> out) {
  const std::string name(words[0]);
  if (words.size() != out.size() + 1) return name + ": expected " + expected;
  size_t i = 1;
  for (int* value : out) {
    if (!ParseNumber(words[i], value)) {
      return name + ": bad number " + Quote(words[i]) + " (1 to " +
             std::to_string(kMaxNumber) + ")";
    }
    ++i;
  }
  return std::nullopt;
}

bool IsEchoCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

ScriptStep ParseEcho(int line, const std::vector<std::string_view>& words) {
  if (words.size() != 2) return Error(line, "echo: expected one word");
  const std::string_view word = words[1];
  if (word.size() > kMaxQuotedWord) {
    return Error(line, "echo: word longer than " +
                           std::to_string(kMaxQuotedWord) + " characters");
  }
  for (char c : word) {
    if (!IsEchoCharacter(c)) {
      return Error(line, "echo: bad character in " + Quote(word));
    }
  }
  ScriptStep step;
  step.kind = ScriptStep::Kind::kEcho;
  step.line = line;
  step.text = std::string(word);
  return step;
}

constexpr struct {
  std::string_view word;
  CrashKind kind;
} kCrashKinds[] = {
    {"access", CrashKind::kAccess},     {"worker", CrashKind::kWorker},
    {"stack", CrashKind::kStack},       {"divide", CrashKind::kDivide},
    {"abort", CrashKind::kAbort},       {"terminate", CrashKind::kTerminate},
    {"heaplock", CrashKind::kHeapLock}, {"loaderlock", CrashKind::kLoaderLock},
    {"atexit", CrashKind::kAtExit},
};

ScriptStep ParseCrash(int line, const std::vector<std::string_view>& words) {
  if (words.size() != 2) return Error(line, "crash: expected one kind");
  for (const auto& crash : kCrashKinds) {
    if (words[1] != crash.word) continue;
    ScriptStep step;
    step.kind = ScriptStep::Kind::kCrash;
    step.line = line;
    step.crash = crash.kind;
    return step;
  }
  return Error(line, "crash: unknown kind " + Quote(words[1]) +
                         " (access, worker, stack, divide, abort, terminate, "
                         "heaplock, loaderlock)");
}

struct StepName {
  std::string_view word;
  ScriptStep::Kind kind;
};

// Steps with arguments.
constexpr StepName kStepsWithArguments[] = {
    {"send", ScriptStep::Kind::kSend},     {"sleep", ScriptStep::Kind::kSleep},
    {"resize", ScriptStep::Kind::kResize}, {"dpi", ScriptStep::Kind::kDpi},
    {"echo", ScriptStep::Kind::kEcho},     {"crash", ScriptStep::Kind::kCrash},
    {"freeze", ScriptStep::Kind::kFreeze},
};

// Steps without arguments.
constexpr StepName kPlainSteps[] = {
    {"window", ScriptStep::Kind::kWindow},
    {"args", ScriptStep::Kind::kArgs},
    {"close", ScriptStep::Kind::kClose},
    {"quit", ScriptStep::Kind::kQuit},
    {"fontchange", ScriptStep::Kind::kFontChange},
    {"activate", ScriptStep::Kind::kActivate},
    {"minimize", ScriptStep::Kind::kMinimize},
    {"restore", ScriptStep::Kind::kRestore},
    {"view", ScriptStep::Kind::kView},
    {"focus", ScriptStep::Kind::kFocus},
    {"fonts", ScriptStep::Kind::kFonts},
    {"live", ScriptStep::Kind::kLive},
};

ScriptStep ParseLine(int line, std::string_view text) {
  const std::vector<std::string_view> words = SplitWords(text);
  const std::string_view word = words[0];
  if (word == "send") return ParseSend(line, words);
  if (word == "sleep") {
    return ParseMilliseconds(line, words, ScriptStep::Kind::kSleep);
  }
  if (word == "freeze") {
    return ParseMilliseconds(line, words, ScriptStep::Kind::kFreeze);
  }
  if (word == "resize" || word == "dpi") {
    ScriptStep step;
    step.line = line;
    std::optional<std::string> error;
    if (word == "resize") {
      step.kind = ScriptStep::Kind::kResize;
      error = ReadNumbers(words, "a width and a height",
                          {&step.width, &step.height});
    } else {
      step.kind = ScriptStep::Kind::kDpi;
      error = ReadNumbers(words, "one DPI", {&step.dpi});
    }
    return error ? Error(line, *error) : step;
  }

  if (word == "echo") return ParseEcho(line, words);
  if (word == "crash") return ParseCrash(line, words);

  for (const StepName& plain : kPlainSteps) {
    if (word != plain.word) continue;
    if (words.size() > 1) {
      return Error(
          line, std::string(word) + ": unexpected argument " + Quote(words[1]));
    }
    ScriptStep step;
    step.kind = plain.kind;
    step.line = line;
    return step;
  }
  return Error(line, "unknown step " + Quote(word));
}

}  // namespace

bool ParseScriptLine(int line, std::string_view text, ScriptStep* step) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  if (first == text.size() || text[first] == '#') return false;
  *step = ParseLine(line, text);
  return true;
}

std::vector<ScriptStep> ParseChannelScript(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<ScriptStep> steps;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ScriptStep step;
    if (ParseScriptLine(line_number, line, &step)) {
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

std::string_view StepWord(ScriptStep::Kind kind) {
  for (const StepName& name : kStepsWithArguments) {
    if (name.kind == kind) return name.word;
  }
  for (const StepName& name : kPlainSteps) {
    if (name.kind == kind) return name.word;
  }
  return "error";
}

std::string_view CrashKindWord(CrashKind kind) {
  for (const auto& crash : kCrashKinds) {
    if (crash.kind == kind) return crash.word;
  }
  return "access";
}

std::string HexEncode(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string FormatScriptError(const ScriptStep& step) {
  return "dart: error " + std::to_string(step.line) + " " + step.error;
}

}  // namespace velko_engine
