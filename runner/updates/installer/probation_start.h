// The probation of a new version at VELKO's start (probation.h), before the
// engine is loaded: a start that crashed in its first half minute left its
// dump, whatever it had got to, so a version that crashes before its first
// frame is judged like one that crashes later. When the version is to be
// rolled back, the installer is started to do so (update_installer.h) and
// VELKO ends at once.
//
//   if (RollBackInsteadOfStarting(config)) return 0;
#pragma once

#include "runner/updates/update_config.h"

// Counts this start of a version on probation; true when a rollback was
// started instead, and VELKO must end. Reads one small file when no version
// is on probation, nothing without a built-in key.
bool RollBackInsteadOfStarting(const UpdateConfig& config);
