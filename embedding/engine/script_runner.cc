/*
 * Runs script steps in a loop that carries on over several turns of the message loop. The loop
 * takes the next step from live input or from the queue and dispatches it through the host; a
 * send, a sleep or a full turn leaves the loop, and a reply, timer or posted task enters it again.
 * The flags for paused, awaited and live state decide who may enter it, so that only one chain of
 * steps is under way. Callbacks given to the host share a liveness flag, which lets them outlast
 * the runner.
 */
#include "script_runner.h"

#include <iterator>
#include <limits>
#include <utility>

namespace velko_engine {
namespace {

// Text runs shorter than this are noise inside binary messages.
constexpr size_t kMinTextRun = 3;
constexpr size_t kMaxTextRuns = 4;
constexpr size_t kMaxTextRunLength = 32;

// The last part of a dotted channel name, which is what a reader looks for.
std::string ShortChannel(const std::string& channel) {
  // "a.b.core" gives "core"; a name without a dot, or ending in one, comes back whole, so the
  // result is empty only for an empty name.
  const size_t dot = channel.rfind('.');
  if (dot == std::string::npos || dot + 1 == channel.size()) return channel;
  return channel.substr(dot + 1);
}

std::string SizeText(size_t size) {
  return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

}  // namespace

// The bytes 07 04 "abc" 00 "xy" give `8 bytes "abc"`: "xy" is below the minimum run. A run of 40
// characters shows its first 32 and then "..." inside the quotes.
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
    // The byte at `end` is unprintable or past the end, so it can be skipped; the step also moves
    // the scan on when the run was empty.
    i = end + 1;
  }
  return out;
}

ScriptRunner::ScriptRunner(std::vector<ScriptStep> steps,
                           std::vector<std::string> arguments, Host* host)
    : steps_(std::make_move_iterator(steps.begin()),
             std::make_move_iterator(steps.end())),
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
  // Both flags are needed: `stopped_` ends a RunSteps loop that is still on the stack, while
  // `*alive_` can be read by callbacks after the runner itself is destroyed.
  stopped_ = true;
  *alive_ = false;
}

// The lambda holds its own reference to the flag, so the check is valid even when `fn` captures a
// runner that is gone. The flag is a plain bool: run these callbacks on the thread that stops the
// runner.
std::function<void()> ScriptRunner::Guard(std::function<void()> fn) {
  return [alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  };
}

void ScriptRunner::LiveInputReady() {
  // While paused or awaiting a reply, a wake-up can be dropped: the pending task, timer or reply
  // leads to RunSteps, which asks the host for a line itself. Running here as well would start a
  // second chain and cut a sleep short.
  if (started_ && live_ && !stopped_ && !paused_ && !awaiting_) RunSteps();
}

bool ScriptRunner::NextStep(ScriptStep* step) {
  while (live_) {
    LiveLine line = host_->ReadLiveLine();
    // `live_` stays set, so the script's steps after `live` cannot overtake input that is still to
    // come.
    if (line.status == LiveLine::Status::kWaiting) return false;
    if (line.status == LiveLine::Status::kEnded) {
      live_ = false;
      Journal("live: end of input");
      break;
    }
    // Numbers stop at the largest that a step's line can hold.
    if (live_lines_ < std::numeric_limits<int>::max()) ++live_lines_;
    *step = ScriptStep();
    // Only the line and the error text are filled in, so reporting relies on a default ScriptStep
    // having the kind kError. StartLive relies on the same.
    if (line.too_long) {
      step->line = live_lines_;
      step->error =
          "line longer than " + std::to_string(kMaxLiveLine) + " bytes";
      return true;
    }
    // Skipped lines have been counted already: after one blank line, the next line is parsed as
    // number 2.
    if (ParseScriptLine(live_lines_, line.text, step)) return true;
    // A blank or comment line: the next one.
  }
  if (steps_.empty()) {
    if (!done_) {
      done_ = true;
      host_->PrintLine("dart: done");
      Journal("done");
    }
    return false;
  }
  *step = std::move(steps_.front());
  steps_.pop_front();
  return true;
}

void ScriptRunner::RunSteps() {
  paused_ = false;
  for (int ran = 0; !stopped_ && !awaiting_; ++ran) {
    // Checked before NextStep, so no step is taken and then lost. Of 65 echo steps, 64 run now and
    // the last in the posted task; with exactly 64, "done" comes from that task.
    if (ran == kStepsPerTurn) {
      // The message loop turns (paints, input) before the next steps.
      paused_ = true;
      host_->PostTask(Guard([this] { RunSteps(); }));
      return;
    }
    ScriptStep step;
    if (!NextStep(&step)) return;
    // A send needs `paused_` besides `awaiting_`: OnReply clears `awaiting_` at once, but the next
    // step waits for the posted task. Until then `paused_` keeps LiveInputReady out.
    if (step.kind == ScriptStep::Kind::kSend ||
        step.kind == ScriptStep::Kind::kSleep) {
      paused_ = true;  // goes on from a posted task or the timer
      RunStep(step);
      return;
    }
    RunStep(step);
  }
}

// `line` must start with the six characters of "dart: "; a line shorter than that would make
// substr throw.
void ScriptRunner::Report(const std::string& line) {
  host_->PrintLine(line);
  Journal(line.substr(6));  // without "dart: "
}

void ScriptRunner::StartLive(const ScriptStep& step) {
  // `live_used_` is never reset, so a second `live` is an error even after the input ended, or
  // when it comes from the live input itself.
  if (live_used_) {
    ScriptStep error;
    error.line = step.line;
    error.error = "live: standard input was read already";
    RunStep(error);
    return;
  }
  live_used_ = true;
  live_ = true;
  Journal("live: reading standard input");
  host_->StartLiveInput();
}

void ScriptRunner::RunStep(const ScriptStep& step) {
  using Kind = ScriptStep::Kind;
  switch (step.kind) {
    case Kind::kSend: {
      const uint64_t send = ++sends_;
      // Everything OnReply reads is set before SendFromDart, because the reply may arrive inside
      // that call. `awaiting_entry_` is taken before Journal advances `journal_size_`, so it is
      // the index of the "waiting" entry.
      awaiting_ = send;
      awaiting_entry_ = journal_size_;
      sending_channel_ = step.channel;
      sending_size_ = step.message.size();
      Journal(ShortChannel(step.channel) + ": sent " +
              DescribeBytes(step.message) + ", waiting");
      std::weak_ptr<bool> alive = alive_;
      // The caller's step outlives the call; sending_ may go with a reply
      // that comes before Send returns.
      host_->SendFromDart(step.channel, step.message,
                          [this, alive, send](Reply reply) {
                            const auto token = alive.lock();
                            if (token && *token)
                              OnReply(send, std::move(reply));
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
      // The names are indexed by the enum's value and must keep the order of Focus.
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
        // Hexadecimal keeps an argument with line breaks or other odd bytes on one line: "hi" as
        // the first argument prints "dart: arg 0 6869".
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
      // Journaled first, since Crash may not return.
      Journal("crash " + std::string(CrashKindWord(step.crash)));
      host_->Crash(step.crash);
      break;
    case Kind::kFreeze:
      Journal("freeze " + std::to_string(step.milliseconds));
      host_->Freeze(step.milliseconds);
      break;
    case Kind::kError:
      Report(FormatScriptError(step));
      break;
  }
}

void ScriptRunner::OnReply(uint64_t send, Reply reply) {
  // An empty `awaiting_` differs from every number, so a second reply stops here too, as does a
  // late reply to send 1 while send 2 is awaited.
  if (stopped_ || awaiting_ != send) return;
  awaiting_.reset();
  const std::string& channel = sending_channel_;
  if (reply) {
    host_->PrintLine("dart: reply " + channel + " " +
                     HexEncode(reply->data(), reply->size()));
  } else {
    host_->PrintLine("dart: noreply " + channel);
  }
  // An empty reply is still a reply: 5 bytes sent on "a.demo" and answered with none become "demo:
  // sent 5 bytes → reply 0 bytes", not "no reply".
  const std::string outcome =
      reply ? "reply " + DescribeBytes(*reply) : std::string("no reply");
  // The outcome's text is what a reader looks for, so the message shrinks to
  // its size. "\xE2\x86\x92" is an arrow in UTF-8.
  host_->ShowEntry(awaiting_entry_, ShortChannel(channel) + ": sent " +
                                        SizeText(sending_size_) +
                                        " \xE2\x86\x92 " + outcome);
  host_->PostTask(Guard([this] { RunSteps(); }));
}

// Each call takes a new index; OnReply calls ShowEntry directly to replace an entry without adding
// one.
void ScriptRunner::Journal(const std::string& text) {
  host_->ShowEntry(journal_size_++, text);
}

}  // namespace velko_engine
