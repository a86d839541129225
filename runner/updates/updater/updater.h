// The updater: VELKO.exe started again, on its own, to look for an update
// and download it (update_settings.h says when that is allowed). Never on
// VELKO's UI thread and never on its start-up path: VELKO's crash reporting
// thread starts it once it stands by, when a check is due
// (check_schedule.h), and the app starts it through the channel
// velko/updates. One updater works at a time (updates_folder.h); one started
// meanwhile waits its turn, then checks only when a check is still due or it
// was asked.
//
// A check GETs the feed (at most kMaxFeedBytes), verifies its signature with
// the key built in, reads it and applies the rules (update_rules.h); each
// outcome, a refusal with its reason, goes to the state file. A release the
// rules take is downloaded and checked (msi_download.h) and waits there,
// verified, until VELKO ends (update_installer.h).
//
//   // at the entry point, before anything else
//   int exit_code = 0;
//   if (RunUpdaterIfRequested(config, &exit_code)) return exit_code;
#pragma once

#include "runner/updates/update_config.h"

// True when this process was started as the updater and has done its work;
// `exit_code` is then 0 when the check (and a download) went through.
bool RunUpdaterIfRequested(const UpdateConfig& config, int* exit_code);

// Starts the updater when updates are on, automatic checks too, and a check
// is due; returns at once.
void StartUpdateCheckIfDue(const UpdateConfig& config);

// Starts the updater for a check the app asked for (automatic checks on or
// off); false when updates are off or it could not be started.
bool StartUpdateCheckNow(const UpdateConfig& config);
