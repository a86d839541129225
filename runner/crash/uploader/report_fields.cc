/*
 * Builds the text fields sent with a dump, marking a hang dump by its file name alone, not its
 * contents.
 */
#include "runner/crash/uploader/report_fields.h"

bool IsHangDumpName(std::string_view dump_name) {
  constexpr std::string_view kSuffix = "-hang.dmp";
  // Strictly longer than the suffix: a bare "-hang.dmp" is no hang dump.
  return dump_name.size() > kSuffix.size() &&
         dump_name.substr(dump_name.size() - kSuffix.size()) == kSuffix;
}

std::vector<FormField> ReportFields(const std::string& version,
                                    const std::string& guid,
                                    std::string_view dump_name) {
  std::vector<FormField> fields = {
      {"prod", "VELKO"}, {"ver", version}, {"plat", "Win64"}, {"guid", guid}};
  if (IsHangDumpName(dump_name)) fields.push_back({"hang", "true"});
  return fields;
}
