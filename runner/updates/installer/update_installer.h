// The update installer: VELKO.exe started again, after VELKO ended, to
// install the verified update waiting in the updates folder, or to roll a
// new version back. It runs from a copy of VELKO.exe and its libraries in
// the updates folder ("installer\"), so none of the installed files is in
// use while Windows Installer replaces them; it first waits for the VELKO
// that started it to end and for every other process running from the
// installation's folder (an updater, an uploader) to end too.
//
// Installing runs `msiexec /i MSI /qn /norestart` per user, without
// elevation; the user's data (the heartbeat folder, the crash reports, the
// settings) are not the installer's and stay. Before it, the MSI of the
// running version is kept beside it for a rollback (downloaded earlier, or
// copied from Windows Installer's copy of the installed package). After it,
// the state records what was installed and when, and puts the new version on
// probation (probation.h).
//
// Rolling back uninstalls the bad version (`msiexec /x` of its MSI, kept
// since its install: Windows Installer refuses to install an older version
// over a newer one) and installs the previous MSI again.
//
// Either way the installer starts VELKO again when the user is waiting for
// it: after "install now" and after a rollback (which replaced a start).
#pragma once

#include "runner/updates/update_config.h"

// True when this process was started as the installer and has done its
// work; `exit_code` is then 0 when it installed.
bool RunUpdateInstallerIfRequested(int* exit_code);

// Whether a verified update waits to be installed (updates allowed, a
// release later than this VELKO, its MSI in place).
bool UpdateWaiting(const UpdateConfig& config);

// Starts the installer for the update waiting, if one does, to install it
// once this VELKO ended; with `restart`, VELKO starts again afterwards.
// For the end of a normal run and for the app's "install now". False when
// none waits or the installer could not be started.
bool StartUpdateInstall(const UpdateConfig& config, bool restart);

// Starts the installer to roll the running version back to the previous
// MSI once this VELKO ended, and to start VELKO then. False when it could
// not be started.
bool StartRollback();
