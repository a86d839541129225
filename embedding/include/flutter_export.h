// Symbol visibility of the engine's C interface. flutter_windows.dll exports
// it; callers need no annotation (MinGW's import library resolves plain calls),
// and the native build and the unit tests link the same functions statically.
#pragma once

#if defined(_WIN32) && defined(FLUTTER_ENGINE_IMPLEMENTATION)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT
#endif
