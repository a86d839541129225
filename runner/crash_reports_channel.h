// The channel "velko/crash_reports", through which the app asks the user's
// consent to crash uploads and records it (crash/uploader/upload_settings.h).
// It speaks the standard method codec, so the app uses a MethodChannel:
//
//   getUploadState            -> the state map
//   setUploadConsent(bool)    -> the state map
//   setUploadUrl(String|null) -> the state map; null or "" forgets the app's
//                                URL, and the build's applies again
//
// The state map: "consent" (bool), "allowedByPolicy" (bool), "url" (the URL
// in use, or null), "urlSource" ("app", "build" or null), "urlError" (why the
// URL in use is refused, or null) and "uploading" (all of them together:
// dumps go out). Errors: "invalid-argument" (a wrong argument type),
// "invalid-url" (the URL is refused; nothing changes), "not-saved" (the
// registry refused). Unknown methods get the empty reply of a method that
// is not implemented.
#pragma once

#include <flutter/binary_messenger.h>

inline constexpr char kCrashReportsChannel[] = "velko/crash_reports";

void RegisterCrashReportsChannel(flutter::BinaryMessenger* messenger);
