// Symbol visibility of the registration function of a plugin library: each
// plugin library is built with VELKO_PLUGIN_IMPLEMENTATION and exports its
// function; callers import it.
#pragma once

#if defined(_WIN32) && defined(VELKO_PLUGIN_IMPLEMENTATION)
#define VELKO_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define VELKO_PLUGIN_EXPORT __declspec(dllimport)
#else
#define VELKO_PLUGIN_EXPORT
#endif
