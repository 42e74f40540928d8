#include <tools/platform/Processors.h>

#include <tools/windows/WindowsSupport.h>

#include <bitset>

namespace tessim::tool {

int availableProcessors()
{
    // The processors of the process's affinity (what "start /affinity" gives it), as nproc
    // counts the affinity on Linux; the system's count where the mask cannot be had.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        const int count = static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(processMask).count());
        if (count > 0) return count;
    }
    SYSTEM_INFO information{};
    ::GetSystemInfo(&information);
    return information.dwNumberOfProcessors > 0 ? static_cast<int>(information.dwNumberOfProcessors) : 0;
}

} // namespace tessim::tool
