/*
 * Answers the app's calls about updates: a call is matched by method name, its argument or
 * preconditions are checked, the action runs, and the reply carries a state map. That map is built
 * anew from the settings and the state file for each reply, so it reflects a setting the same call
 * has just saved. A call that is refused or fails gets an error reply with a fixed code instead of
 * the map.
 */
#include "updates_channel.h"

#include <flutter/encodable_value.h>

#include <string>
#include <utility>

#include "method_channel.h"
#include "runner/system/executable_version.h"
#include "runner/updates/installer/update_installer.h"
#include "runner/updates/update_settings.h"
#include "runner/updates/updater/updater.h"
#include "runner/updates/updates_folder.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Empty text stands for "none" in the settings and records passed here, so the app sees null and
// never an empty string.
EncodableValue TextOrNull(const std::string& text) {
  return text.empty() ? EncodableValue() : EncodableValue(text);
}

// Map keys are EncodableValues too; the const char* constructor makes a string of the literal, not
// a bool.
EncodableValue Text(const char* key) { return EncodableValue(key); }

const char* StateName(FoundUpdateState state) {
  switch (state) {
    case FoundUpdateState::kFound:
      return "found";
    case FoundUpdateState::kDownloading:
      return "downloading";
    case FoundUpdateState::kVerified:
      return "verified";
    case FoundUpdateState::kFailed:
      return "failed";
  }
  // Reached only by a value that no case names. Leaving out a default lets the compiler warn when
  // an enumerator is added.
  return "found";
}

EncodableValue StateMap(const UpdateConfig& config) {
  const UpdateSettings settings =
      ReadUpdateSettings(config.feed_url, config.has_key);
  std::wstring error;
  const std::wstring folder = EnsureUpdatesFolder(&error);
  // Without a folder the state is empty, so the app still gets its version and settings, with null
  // for the records.
  const UpdateState state =
      folder.empty() ? UpdateState() : ReadUpdateStateFile(folder);
  // Keys whose record may be missing start as null and are overwritten below, so every reply has
  // the same keys. The int64_t braces fix the integer type that is encoded and reject a narrowing
  // conversion.
  EncodableMap map = {
      {Text("currentVersion"), EncodableValue(ExecutableVersion())},
      {Text("enabled"), EncodableValue(settings.Enabled())},
      {Text("allowedByPolicy"), EncodableValue(settings.allowed)},
      {Text("automaticChecks"), EncodableValue(settings.automatic)},
      {Text("feedUrl"), TextOrNull(settings.feed.InUse())},
      {Text("feedUrlSource"), TextOrNull(settings.feed.source)},
      {Text("feedUrlError"), TextOrNull(settings.feed.error)},
      {Text("lastCheck"), state.last_check
                              ? EncodableValue(int64_t{*state.last_check})
                              : EncodableValue()},
      {Text("lastCheckOutcome"), TextOrNull(state.last_check_outcome)},
      {Text("update"), EncodableValue()},
      {Text("installed"), EncodableValue()},
      {Text("probation"), EncodableValue()},
  };
  if (state.found) {
    map[Text("update")] = EncodableValue(EncodableMap{
        {Text("version"), EncodableValue(state.found->version.ToString())},
        {Text("state"), EncodableValue(StateName(state.found->state))},
        {Text("failure"), TextOrNull(state.found->failure)},
    });
  }
  if (state.installed) {
    map[Text("installed")] = EncodableValue(EncodableMap{
        {Text("from"), EncodableValue(state.installed->from.ToString())},
        {Text("to"), EncodableValue(state.installed->to.ToString())},
        {Text("time"), EncodableValue(int64_t{state.installed->time})},
    });
  }
  if (state.probation) {
    // EncodableValue holds integers only as int32_t or int64_t, hence the casts of both counts.
    map[Text("probation")] = EncodableValue(EncodableMap{
        {Text("version"), EncodableValue(state.probation->version.ToString())},
        {Text("starts"),
         EncodableValue(static_cast<int32_t>(state.probation->starts))},
        {Text("earlyCrashes"),
         EncodableValue(static_cast<int32_t>(state.probation->early_crashes))},
    });
  }
  EncodableList bad;
  for (const UpdateVersion& version : state.bad_versions) {
    bad.emplace_back(version.ToString());
  }
  map[Text("badVersions")] = EncodableValue(std::move(bad));
  return EncodableValue(std::move(map));
}

MethodReply Answer(const UpdateConfig& config,
                   const std::function<void()>& close_to_install,
                   const std::string& method, const EncodableValue& argument) {
  std::string error;
  if (method == "getState") return SuccessReply(StateMap(config));
  if (method == "checkNow") {
    // Tested separately because StartUpdateCheckNow returns false both for updates being off and
    // for a failed start, and the app gets a different code for each.
    if (!ReadUpdateSettings(config.feed_url, config.has_key).Enabled()) {
      return ErrorReply("updates-off",
                        "updates cannot be looked for: no key built in, no "
                        "valid feed URL, or a policy turns them off");
    }
    if (!StartUpdateCheckNow(config)) {
      return ErrorReply("not-started", "the check could not be started");
    }
    // The check runs in another process, so this map may still show the previous outcome; a later
    // getState shows the new one.
    return SuccessReply(StateMap(config));
  }
  if (method == "setAutomaticChecks") {
    // Null for any argument that is not a bool, a Dart null included, so nothing is saved then.
    const bool* on = std::get_if<bool>(&argument);
    if (on == nullptr) {
      return ErrorReply("invalid-argument", "setAutomaticChecks takes a bool");
    }
    if (!SetAutomaticUpdateChecks(*on, &error)) {
      return ErrorReply("not-saved", error);
    }
    return SuccessReply(StateMap(config));
  }
  if (method == "setFeedUrl") {
    const std::string* url = std::get_if<std::string>(&argument);
    if (url == nullptr && !argument.IsNull()) {
      return ErrorReply("invalid-argument",
                        "setFeedUrl takes a String or null");
    }
    // Null and "" both become empty text, which skips the URL check and is saved as "no URL of the
    // app's own". Other text must parse first, so a refused URL leaves the saved one as it was.
    const std::string text = url == nullptr ? std::string() : *url;
    if (!text.empty() && !ParseServerUrl(text, &error)) {
      return ErrorReply("invalid-url", error);
    }
    if (!SetUpdateFeedUrl(text, &error)) return ErrorReply("not-saved", error);
    return SuccessReply(StateMap(config));
  }
  if (method == "installNow") {
    if (!UpdateWaiting(config)) {
      return ErrorReply("no-update",
                        "no verified update waits to be installed");
    }
    // Called before the reply exists, so the callback must put the closing off until the reply is
    // out.
    close_to_install();
    return SuccessReply(StateMap(config));
  }
  return MethodReply();
}

}  // namespace

void RegisterUpdatesChannel(flutter::BinaryMessenger* messenger,
                            const UpdateConfig& config,
                            std::function<void()> close_to_install) {
  // The handler outlives this call, so it owns a copy of `config` and the moved callback rather
  // than references to the parameters.
  ServeMethodChannel(
      messenger, kUpdatesChannel,
      [config, close_to_install = std::move(close_to_install)](
          const std::string& method, const EncodableValue& argument) {
        return Answer(config, close_to_install, method, argument);
      });
}
