#pragma once

/// Marks what the tessim library exports. Everything else stays hidden.
#if defined(_WIN32)
#  if defined(TESSIM_BUILDING)
#    define TESSIM_API __declspec(dllexport)
#  else
#    define TESSIM_API __declspec(dllimport)
#  endif
#else
#  define TESSIM_API __attribute__((visibility("default")))
#endif
