#include "script_runner.h"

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

void ScriptRunner::RunSteps() {
  while (!stopped_ && !awaiting_) {
    if (next_ == steps_.size()) {
      ++next_;  // `done` is printed once
      host_->PrintLine("dart: done");
      Journal("done");
      return;
    }
    if (next_ > steps_.size()) return;
    const ScriptStep& step = steps_[next_++];
    RunStep(step);
    if (step.kind == ScriptStep::Kind::kSend ||
        step.kind == ScriptStep::Kind::kSleep) {
      return;  // goes on from a posted task or the timer
    }
  }
}

void ScriptRunner::RunStep(const ScriptStep& step) {
  switch (step.kind) {
    case ScriptStep::Kind::kSend: {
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
    case ScriptStep::Kind::kSleep:
      Journal("sleep " + std::to_string(step.milliseconds) + " ms");
      host_->StartTimer(step.milliseconds, Guard([this] { RunSteps(); }));
      break;
    case ScriptStep::Kind::kWindow: {
      const WindowState w = host_->MainWindowState();
      const std::string line = std::to_string(w.x) + " " + std::to_string(w.y) +
                               " " + std::to_string(w.width) + " " +
                               std::to_string(w.height) + " " +
                               (w.visible ? "1" : "0");
      host_->PrintLine("dart: window " + line);
      Journal("window: " + line);
      break;
    }
    case ScriptStep::Kind::kArgs: {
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
    case ScriptStep::Kind::kClose:
      Journal("close");
      host_->CloseMainWindow();
      break;
    case ScriptStep::Kind::kError: {
      const std::string line = FormatScriptError(step);
      host_->PrintLine(line);
      Journal(line.substr(6));  // without "dart: "
      break;
    }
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
