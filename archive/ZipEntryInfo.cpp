#include <archive/ZipEntryInfo.h>

#include <framework/Errors.h>

namespace tessim {

vesk::CURI relativeURIForEntryName(const vesk::String& name)
{
    if (name.isEmpty()) throw vesk::CInvalidArgError("relativeURIForEntryName", "the entry name is empty", vesk::CProps());
    // Built from its parts, the path is taken as it is: nothing in it is URI syntax.
    return vesk::CURI(vesk::String(), name, nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

} // namespace tessim
