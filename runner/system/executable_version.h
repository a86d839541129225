// This executable's version, from the numbers of its version resource, as
// its ProductVersion text writes it: "1.6.0+2056" (MAJOR.MINOR.PATCH and the
// build number); "unknown" without a resource.
#pragma once

#include <string>

std::string ExecutableVersion();
