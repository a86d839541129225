// The text fields of a dump's upload, before its file part:
//
//   prod  "VELKO"
//   ver   the version of the VELKO.exe that wrote it ("1.6.0+2056")
//   plat  "Win64"
//   guid  the installation's identifier
//   hang  "true", only for a hang dump (a name ending in "-hang.dmp"): VELKO
//         was not responding and went on; Crashpad-compatible services keep
//         it as an annotation of the report
//
//   std::vector<FormField> fields = ReportFields(version, guid, dump_name);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/crash/uploader/multipart_form.h"

// True for the file name of a hang dump.
bool IsHangDumpName(std::string_view dump_name);

std::vector<FormField> ReportFields(const std::string& version,
                                    const std::string& guid,
                                    std::string_view dump_name);
