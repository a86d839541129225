// A copy of this process's environment for a child: CreateProcessW's block
// (UTF-16 "NAME=value" strings, each ending in a zero), with some variables
// left out, so a child never inherits a role meant for another process.
//
//   std::wstring block;
//   if (CopyEnvironment({L"VELKO_CRASH_WRITER"}, &block)) {
//     AppendToEnvironment(L"VELKO_CRASH_UPLOADER", L"1", &block);
//     // block.c_str() ends in the two zeros CreateProcessW needs
//   }
#pragma once

#include <initializer_list>
#include <string>

// The environment without the variables `left_out` (names compared without
// regard to case), each string followed by its zero; false when the
// environment could not be read.
bool CopyEnvironment(std::initializer_list<const wchar_t*> left_out,
                     std::wstring* block);

// Adds "NAME=VALUE" and its zero to a block made by CopyEnvironment; the
// block's c_str() then ends the list.
void AppendToEnvironment(const wchar_t* name, const wchar_t* value,
                         std::wstring* block);
