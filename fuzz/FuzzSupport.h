#pragma once

// What the fuzz targets share: a check that aborts with a message (so that libFuzzer records the
// input), and the rule that every failure must reach the caller as a framework error.

#include <framework/Errors.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace tessim::fuzz {

[[noreturn]] inline void fail(const char* what, const char* detail = "")
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail);
    std::abort();
}

#define TESSIM_FUZZ_CHECK(condition)                                                               \
    do {                                                                                           \
        if (!(condition)) ::tessim::fuzz::fail(#condition, __FILE__);                              \
    } while (false)

/// Runs `action`; true when it returned, false when it threw a framework error. Any other
/// exception is a finding: the library lets only framework errors out.
template <class Action>
bool frameworkErrorsOnly(Action&& action)
{
    try {
        action();
        return true;
    } catch (const vesk::CError&) {
        return false;
    } catch (const std::exception& e) {
        fail("an exception that is no framework error:", e.what());
    }
}

/// Counts what destructors report: the targets close everything explicitly, so a report means
/// that something failed where nothing was left to fail.
inline int& destructorReports()
{
    static int count = 0;
    return count;
}

inline void installDestructorReportCounter()
{
    vesk::setDestructorExceptionHandler(
        [](const char*, const std::exception&, bool) { ++destructorReports(); });
}

} // namespace tessim::fuzz
