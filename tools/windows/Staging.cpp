#include <tools/platform/Staging.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/windows/WindowsSupport.h>

namespace tessim::tool {

using namespace windows;

std::string makeUniqueDirectory(const std::string& prefix, const std::string& what)
{
    // Six random characters, as mkdtemp gives; the new directory inherits its parent's ACL,
    // as any directory does on Windows.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = prefix + randomSuffix().substr(0, 6);
        if (::CreateDirectoryW(windowsPath(path).c_str(), nullptr)) return path;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) throwWindowsError(what, error);
    }
    throw CToolError(what + ": no free name found");
}

void flushToDisk(const std::string& path, bool isDirectory)
{
    // A directory cannot be flushed on Windows (NTFS journals the rename itself).
    if (isDirectory) return;
    const HANDLE handle = ::CreateFileW(windowsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwWindowsError("cannot open " + quoted(path), ::GetLastError());
    CFileDescriptor file = descriptorOf(handle);
    // Without it a crash soon after the rename could leave the new name on an empty file.
    if (!::FlushFileBuffers(handle)) throwWindowsError("cannot flush " + quoted(path), ::GetLastError());
    file.close("cannot flush " + quoted(path));
}

void startFlushToDisk(const std::string&, CFileDescriptor&) noexcept
{
    // Windows has no call that starts a write-back without waiting for it; flushToDisk waits.
}

bool canReplaceOpenFiles()
{
    // Windows itself replaces a file opened with FILE_SHARE_DELETE, but Wine does not; the same
    // path is taken on both, so that what CI runs under Wine is what runs on Windows.
    return false;
}

void moveReplacing(const std::string& from, const std::string& to, const std::string& what)
{
    // MOVEFILE_REPLACE_EXISTING renames in one step on the same volume, as rename does; the old
    // file may be open elsewhere as long as it was opened with FILE_SHARE_DELETE.
    if (!::MoveFileExW(windowsPath(from).c_str(), windowsPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throwWindowsError(what, ::GetLastError());
}

bool moveWithoutReplacing(const std::string& from, const std::string& to, const std::string& what)
{
    // Without MOVEFILE_REPLACE_EXISTING the rename refuses a name that is taken, atomically.
    if (::MoveFileExW(windowsPath(from).c_str(), windowsPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    throwWindowsError(what, error);
}

} // namespace tessim::tool
