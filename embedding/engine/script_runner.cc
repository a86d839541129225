#include "script_runner.h"

#include <iterator>
#include <utility>

namespace velko_engine {
namespace {

// Text runs shorter than this are noise inside binary messages.
constexpr size_t kMinTextRun = 3;
constexpr size_t kMaxTextRuns = 4;
constexpr size_t kMaxTextRunLength = 32;

// The last part of a dotted channel name, which is what a reader looks for.
std::string ShortChannel(const std::string& channel) {
  const size_t dot = channel.rfind('.');
  if (dot == std::string::npos || dot + 1 == channel.size()) return channel;
  return channel.substr(dot + 1);
}

std::string SizeText(size_t size) {
  return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

}  // namespace

std::string DescribeBytes(const std::vector<uint8_t>& bytes) {
  std::string out = SizeText(bytes.size());
  size_t runs = 0;
  size_t i = 0;
  while (i < bytes.size() && runs < kMaxTextRuns) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] < 0x7F) {
      ++end;
    }
    if (end - i >= kMinTextRun) {
      const size_t length = end - i;
      out += " \"";
      out.append(reinterpret_cast<const char*>(&bytes[i]),
                 length < kMaxTextRunLength ? length : kMaxTextRunLength);
      out += length > kMaxTextRunLength ? "...\"" : "\"";
      ++runs;
    }
    i = end + 1;
  }
  return out;
}

ScriptRunner::ScriptRunner(std::vector<ScriptStep> steps,
                           std::vector<std::string> arguments, Host* host)
    : steps_(std::move(steps)),
      arguments_(std::move(arguments)),
      host_(host),
      alive_(std::make_shared<bool>(true)) {}

ScriptRunner::~ScriptRunner() { Stop(); }

void ScriptRunner::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  RunSteps();
}

void ScriptRunner::Stop() {
  stopped_ = true;
  *alive_ = false;
}

std::function<void()> ScriptRunner::Guard(std::function<void()> fn) {
  return [alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  };
}

void ScriptRunner::AddLiveLine(std::string_view text, bool too_long) {
  if (!live_ || stopped_) return;
  ++live_lines_;
  ScriptStep step;
  if (too_long) {
    step.line = live_lines_;
    step.error = "line longer than " + std::to_string(kMaxLiveLine) + " bytes";
  } else if (!ParseScriptLine(live_lines_, text, &step)) {
    return;  // blank or comment
  }
  steps_.push_back(std::move(step));
  if (started_ && !paused_ && !awaiting_) RunSteps();
}

void ScriptRunner::EndLiveInput() {
  if (!live_ || stopped_) return;
  live_ = false;
  steps_.insert(steps_.end(), std::make_move_iterator(after_live_.begin()),
                std::make_move_iterator(after_live_.end()));
  after_live_.clear();
  Journal("live: end of input");
  if (started_ && !paused_ && !awaiting_) RunSteps();
}

void ScriptRunner::RunSteps() {
  paused_ = false;
  while (!stopped_ && !awaiting_) {
    if (next_ == steps_.size()) {
      if (live_) return;  // goes on when the next line arrives
      ++next_;            // `done` is printed once
      host_->PrintLine("dart: done");
      Journal("done");
      return;
    }
    if (next_ > steps_.size()) return;
    // A copy: live lines may arrive while the step runs and grow steps_.
    const ScriptStep step = steps_[next_++];
    if (step.kind == ScriptStep::Kind::kSend ||
        step.kind == ScriptStep::Kind::kSleep) {
      paused_ = true;  // goes on from a posted task or the timer
      RunStep(step);
      return;
    }
    RunStep(step);
  }
}

void ScriptRunner::Report(const std::string& line) {
  host_->PrintLine(line);
  Journal(line.substr(6));  // without "dart: "
}

void ScriptRunner::StartLive(const ScriptStep& step) {
  if (live_used_) {
    ScriptStep error;
    error.line = step.line;
    error.error = "live: standard input was read already";
    RunStep(error);
    return;
  }
  live_used_ = true;
  live_ = true;
  after_live_.assign(std::make_move_iterator(steps_.begin() + next_),
                     std::make_move_iterator(steps_.end()));
  steps_.resize(next_);
  Journal("live: reading standard input");
  host_->StartLiveInput();
}

void ScriptRunner::RunStep(const ScriptStep& step) {
  using Kind = ScriptStep::Kind;
  switch (step.kind) {
    case Kind::kSend: {
      const size_t index = next_ - 1;
      awaiting_ = index;
      awaiting_entry_ = journal_size_;
      Journal(ShortChannel(step.channel) + ": sent " +
              DescribeBytes(step.message) + ", waiting");
      std::weak_ptr<bool> alive = alive_;
      host_->SendFromDart(step.channel, step.message,
                          [this, alive, index](Reply reply) {
                            const auto token = alive.lock();
                            if (token && *token)
                              OnReply(index, std::move(reply));
                          });
      break;
    }
    case Kind::kSleep:
      Journal("sleep " + std::to_string(step.milliseconds) + " ms");
      host_->StartTimer(step.milliseconds, Guard([this] { RunSteps(); }));
      break;
    case Kind::kWindow: {
      const WindowState w = host_->MainWindowState();
      Report("dart: window " + std::to_string(w.x) + " " + std::to_string(w.y) +
             " " + std::to_string(w.width) + " " + std::to_string(w.height) +
             " " + (w.visible ? "1" : "0"));
      break;
    }
    case Kind::kView: {
      const ViewState v = host_->MainViewState();
      Report("dart: view " + std::to_string(v.x) + " " + std::to_string(v.y) +
             " " + std::to_string(v.width) + " " + std::to_string(v.height) +
             " " + (v.visible ? "1" : "0") + " " +
             std::to_string(v.client_width) + " " +
             std::to_string(v.client_height));
      break;
    }
    case Kind::kFocus: {
      static constexpr const char* kNames[] = {"view", "window", "other",
                                               "none"};
      Report(std::string("dart: focus ") +
             kNames[static_cast<int>(host_->FocusOwner())]);
      break;
    }
    case Kind::kEcho:
      Report("dart: echo " + step.text);
      break;
    case Kind::kFonts:
      Report("dart: fonts " + std::to_string(host_->FontReloads()));
      break;
    case Kind::kArgs: {
      host_->PrintLine("dart: args " + std::to_string(arguments_.size()));
      std::string journal = "args: " + std::to_string(arguments_.size());
      for (size_t i = 0; i < arguments_.size(); ++i) {
        const std::string& arg = arguments_[i];
        host_->PrintLine("dart: arg " + std::to_string(i) + " " +
                         HexEncode(reinterpret_cast<const uint8_t*>(arg.data()),
                                   arg.size()));
        journal += " \"" + arg + "\"";
      }
      Journal(journal);
      break;
    }
    case Kind::kResize:
      Journal("resize " + std::to_string(step.width) + " " +
              std::to_string(step.height));
      host_->ActOnMainWindow(step);
      break;
    case Kind::kDpi:
      Journal("dpi " + std::to_string(step.dpi));
      host_->ActOnMainWindow(step);
      break;
    case Kind::kFontChange:
    case Kind::kActivate:
    case Kind::kMinimize:
    case Kind::kRestore:
      Journal(std::string(StepWord(step.kind)));
      host_->ActOnMainWindow(step);
      break;
    case Kind::kClose:
      Journal("close");
      host_->CloseMainWindow();
      break;
    case Kind::kQuit:
      Journal("quit");
      host_->QuitMessageLoop();
      break;
    case Kind::kLive:
      StartLive(step);
      break;
    case Kind::kCrash:
      Journal("crash " + std::string(CrashKindWord(step.crash)));
      host_->Crash(step.crash);
      break;
    case Kind::kError:
      Report(FormatScriptError(step));
      break;
  }
}

void ScriptRunner::OnReply(size_t step_index, Reply reply) {
  if (stopped_ || awaiting_ != step_index) return;
  awaiting_.reset();
  const ScriptStep& step = steps_[step_index];
  if (reply) {
    host_->PrintLine("dart: reply " + step.channel + " " +
                     HexEncode(reply->data(), reply->size()));
  } else {
    host_->PrintLine("dart: noreply " + step.channel);
  }
  const std::string outcome =
      reply ? "reply " + DescribeBytes(*reply) : std::string("no reply");
  // The outcome's text is what a reader looks for, so the message shrinks to
  // its size. "\xE2\x86\x92" is an arrow in UTF-8.
  host_->ShowEntry(awaiting_entry_, ShortChannel(step.channel) + ": sent " +
                                        SizeText(step.message.size()) +
                                        " \xE2\x86\x92 " + outcome);
  host_->PostTask(Guard([this] { RunSteps(); }));
}

void ScriptRunner::Journal(const std::string& text) {
  host_->ShowEntry(journal_size_++, text);
}

}  // namespace velko_engine
