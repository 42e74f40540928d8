#pragma once

/// Marks what the vesk framework library exports. Everything else stays hidden.
#if defined(_WIN32)
#  if defined(VESK_BUILDING)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_API __attribute__((visibility("default")))
#endif
