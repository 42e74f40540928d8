/*
 * Fixes the host's file name rules to the Windows set.
 */
#include <tools/platform/NameRules.h>

namespace tessim::tool {

NameRules hostNameRules()
{
    return NameRules::Windows;
}

} // namespace tessim::tool
