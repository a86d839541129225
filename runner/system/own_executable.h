// The path of VELKO.exe as this process was started from it: the installed
// one, or the update installer's copy.
#pragma once

#include <string>

// Empty when Windows cannot say, or when the path is longer than MAX_PATH
// (the roles and the installer start it by that path, and Windows then
// gives it cut short).
std::wstring OwnExecutablePath();
