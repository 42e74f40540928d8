#include <archive/Version.h>

namespace tessim {

const char* versionString() noexcept
{
    // Compiled into the library, so that a program can tell which build it loaded.
    return TESSIM_VERSION_STRING;
}

} // namespace tessim
