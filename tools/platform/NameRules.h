#pragma once

// Which names the system that extraction writes to takes as they are written. Implemented for
// each operating system (tools/posix/NameRules.cpp).

#include <tools/SafePaths.h>

namespace tessim::tool {

/// The name rules of this system, for checkEntryPath.
NameRules hostNameRules();

} // namespace tessim::tool
