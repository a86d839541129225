// AppDataDir: the per-user folder where the app layer keeps its files.
//
//   std::string error;
//   std::string dir = AppDataDir("firebase-heartbeat", true, &error);
//   if (dir.empty()) { /* `error` says why, if anything went wrong */ }
//
// The folder for local application data is, on Windows, the shell's known
// folder FOLDERID_LocalAppData (for example C:\Users\name\AppData\Local);
// elsewhere $XDG_DATA_HOME if it holds an absolute path, else
// $HOME/.local/share. The result is that folder, a '/', and `app_name`, in
// UTF-8. With `should_create`, `app_name` is split at '/', empty pieces are
// dropped, and each level below the folder is created when missing (the folder
// itself must exist); without it nothing on disk is touched.
//
// Failures return an empty string and, when `error` is not null, write a
// message there; `error` is never cleared on success. An empty folder from the
// platform gives an empty result and no message. Nothing is logged. Safe on any
// thread.
#ifndef FIREBASE_PLATFORM_APP_DATA_DIR_H_
#define FIREBASE_PLATFORM_APP_DATA_DIR_H_

#include <string>
#include <vector>

#include "firebase/platform/text_conversion.h"

namespace firebase {

std::string AppDataDir(const char* app_name, bool should_create = true,
                       std::string* error = nullptr);

// Creates the directory `path` (one level: its parent must exist). True if a
// directory exists there afterwards, also when it existed before; on failure
// the message is "Could not create directory PATH", with ": non-directory
// already exists" appended when something else holds the name.
bool EnsureDirectory(const NativeString& path, std::string* error);

// The non-empty pieces of `text` between delimiters: "a//b/" gives a and b.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

namespace internal {
// The platform's folder for local application data. False, with a message in
// `error`, when it cannot be found; true with an empty `folder` is possible.
bool LocalAppDataFolder(NativeString* folder, std::string* error);
}  // namespace internal

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_APP_DATA_DIR_H_
