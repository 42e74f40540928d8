/*
 * Selects the Unix name rules for checkEntryPath on POSIX systems.
 */
#include <tools/platform/NameRules.h>

namespace tessim::tool {

NameRules hostNameRules()
{
    return NameRules::Unix;
}

} // namespace tessim::tool
