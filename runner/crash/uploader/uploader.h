// The crash uploader: VELKO.exe started again, on its own, to send dumps to
// the developer's crash service (upload_settings.h says when that is
// allowed). Never the crashed process and never VELKO's UI thread: the crash
// writer starts it as soon as a dump is written and then ends, so the crashed
// VELKO waits for no upload; and at each start VELKO's reporting thread
// starts it when dumps left over are due (the state file's schedule,
// upload_schedule.h).
//
// The uploader sends, one at a time and the newest first, every pending dump
// that is due, as Crashpad-compatible servers take it: POST multipart/form-data
// with the fields prod ("VELKO"), ver (the version of this VELKO.exe), plat
// ("Win64") and guid (the installation's random identifier), and the dump as
// the file "upload_file_minidump". A 2xx answer makes the dump delivered
// ("NAME.dmp.sent" holds the answer); anything else leaves it pending. Only
// one uploader works at a time; one started meanwhile waits its turn.
//
// The role is handed over by the VELKO that starts it (role_handover.h): a
// variable kCrashUploaderVariable that names no hand-over for this process
// leaves VELKO to start as usual. The entry point asks early:
//
//   int exit_code = 0;
//   if (RunCrashUploaderIfRequested(&exit_code)) return exit_code;
#pragma once

#include <string>

// True when this process was started as the uploader and has done its work;
// then `exit_code` is 0 when every dump due was delivered.
bool RunCrashUploaderIfRequested(int* exit_code);

// Starts the uploader when uploads are on and a dump is due; returns at once.
// For VELKO at start and for the crash writer once its dump is written.
void StartCrashUploaderIfDue();

// The installation's random identifier that uploads send (made and saved on
// first use), for the other background roles; empty when it cannot be read
// or saved. Waits for an uploader at work.
std::string InstallationGuid();
