// Small process routines of the entry point: the console, the command line as
// UTF-8 arguments, and UTF-16 to UTF-8 conversion.
//
//   std::vector<std::string> args = CommandLineArguments();  // no program name
//   std::string text = WideToUtf8(L"\u0414");                // "\xD0\x94"
#pragma once

#include <string>
#include <vector>

// Allocates a console and routes standard output and standard error to it,
// including the engine's own output. Silent when no console can be made.
void OpenConsole();

// The process's command-line arguments after the program name, in order, each
// as UTF-8. An argument that cannot be converted yields an empty string in its
// place; a command line that cannot be split yields an empty list.
std::vector<std::string> CommandLineArguments();

// Converts a NUL-terminated UTF-16 string (at most 32,767 code units are read)
// to UTF-8. Returns an empty string for null input, for invalid UTF-16 such as
// an unpaired surrogate, and on any other failure.
std::string WideToUtf8(const wchar_t* utf16);
