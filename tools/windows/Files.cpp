#include <tools/platform/Files.h>

#include <tools/ToolError.h>
#include <tools/windows/WindowsSupport.h>

#include <cerrno>
#include <cwchar>

namespace tessim::tool {

using namespace windows;

namespace {

/// Shared for reading, writing, renaming and deleting, as a Unix descriptor is: the tool opens
/// an archive with a lock while the reader opens it again, and replaces files that others read.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take a 32-bit count.
DWORD chunkOf(std::size_t size)
{
    constexpr std::size_t largest = std::size_t{1} << 30;
    return static_cast<DWORD>(size < largest ? size : largest);
}

FileStatus statusOfHandle(HANDLE handle, DWORD& error)
{
    FileStatus result;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        error = ::GetLastError();
        return result;
    }
    error = 0;
    const DWORD attributes = information.dwFileAttributes;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                        && ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)
                        && (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    result.kind = isLink                                   ? FileKind::symbolicLink
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory
                  : ::GetFileType(handle) == FILE_TYPE_DISK ? FileKind::regular
                                                            : FileKind::other;
    result.identity = {information.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
    result.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32)
                                            | information.nFileSizeLow);
    result.modified = fromFileTime(information.ftLastWriteTime, &result.modifiedNanoseconds);
    // Windows has no Unix modes; what a Unix tool would show for such a file: a read-only
    // attribute takes the write bits away.
    std::uint32_t permissions = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0755 : 0644;
    if (attributes & FILE_ATTRIBUTE_READONLY) permissions &= ~0222u;
    result.permissions = permissions;
    result.links = information.nNumberOfLinks;
    return result;
}

} // namespace

bool isPathSeparator(char c) noexcept
{
    return c == '/' || c == '\\';
}

std::size_t rootLength(const std::string& path) noexcept
{
    std::size_t length = 0;
    const auto skipSeparators = [&] {
        while (length < path.size() && isPathSeparator(path[length])) ++length;
    };
    const auto skipName = [&] {
        while (length < path.size() && !isPathSeparator(path[length])) ++length;
    };
    if (path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
        length = 2;
    } else if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
        // "\\server\share\", and "\\?\C:\" alike: two names after the two separators.
        length = 2;
        skipName();
        skipSeparators();
        skipName();
    }
    skipSeparators();
    return length;
}

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0) ::CloseHandle(handleOf(*this));
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

CFileDescriptor::~CFileDescriptor()
{
    if (fd >= 0) ::CloseHandle(handleOf(*this));
}

void CFileDescriptor::close(const std::string& what)
{
    if (fd < 0) return;
    const HANDLE handle = handleOf(*this);
    fd = -1;
    if (!::CloseHandle(handle)) throwWindowsError(what, ::GetLastError());
}

void writeAll(const CFileDescriptor& file, const void* data, std::size_t size, const std::string& what)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(handleOf(file), bytes, chunkOf(size), &written, nullptr))
            throwWindowsError(what, ::GetLastError());
        bytes += written;
        size -= written;
    }
}

std::size_t readSome(const CFileDescriptor& file, void* buffer, std::size_t size, const std::string& what)
{
    DWORD count = 0;
    if (::ReadFile(handleOf(file), buffer, chunkOf(size), &count, nullptr)) return count;
    const DWORD error = ::GetLastError();
    // The writer of a pipe closed its end: the end of the input, as read() reports it.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    throwWindowsError(what, error);
}

CFileDescriptor openForReading(const std::string& path, const std::string& what)
{
    const std::wstring name = windowsPath(path);
    const HANDLE handle =
        ::CreateFileW(name.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Windows refuses to open a directory as a file with "access denied".
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throwSystemError(what, EISDIR);
        throwWindowsError(what, error);
    }
    return descriptorOf(handle);
}

CFileDescriptor createNewFile(const std::string& path, const std::string& what)
{
    const HANDLE handle = ::CreateFileW(windowsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwWindowsError(what, ::GetLastError());
    return descriptorOf(handle);
}

void setPermissions(const CFileDescriptor&, std::uint32_t, const std::string&)
{
    // Windows keeps access in the file's ACL, which a new file inherits from its directory; Unix
    // permission bits have nothing to map to. (The read-only attribute would make the staged
    // archive impossible to rename over the old one.)
}

void giveOwnershipOf(const CFileDescriptor&, const CFileDescriptor&, const std::string&)
{
    // The new file's owner and ACL come from the process and the directory, as with any file
    // that a Windows program replaces; copying another owner would need privileges.
}

bool lockExclusively(const CFileDescriptor& file, bool wait, const std::string& what)
{
    // Windows' locks are mandatory: a lock on the archive's bytes would keep the reader's own
    // handle from reading them. One byte far beyond any end of file is locked instead: every
    // run of the tool asks for the same byte, and nothing else reads there.
    OVERLAPPED position{};
    position.Offset = 0xFFFFFFFEu;
    position.OffsetHigh = 0x7FFFFFFFu;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(handleOf(file), flags, 0, 1, 0, &position)) return true;
    const DWORD error = ::GetLastError();
    if (!wait && (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)) return false;
    throwWindowsError(what, error);
}

FileStatus statusOf(const CFileDescriptor& file, const std::string& what)
{
    DWORD error = 0;
    FileStatus status = statusOfHandle(handleOf(file), error);
    if (error != 0) throwWindowsError(what, error);
    return status;
}

std::optional<FileStatus> findStatus(const std::string& path, bool followLinks, int& error)
{
    // Backup semantics open directories too; without following, a link is opened itself.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle =
        ::CreateFileW(windowsPath(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const int number = errnoOf(::GetLastError());
        error = number != 0 ? number : EIO;
        return std::nullopt;
    }
    const CFileDescriptor opened = descriptorOf(handle);
    DWORD failure = 0;
    FileStatus status = statusOfHandle(handle, failure);
    if (failure != 0) {
        const int number = errnoOf(failure);
        error = number != 0 ? number : EIO;
        return std::nullopt;
    }
    return status;
}

std::string resolvedPath(const std::string& path, const std::string& what)
{
    const HANDLE handle = ::CreateFileW(windowsPath(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwWindowsError(what, ::GetLastError());
    const CFileDescriptor opened = descriptorOf(handle);
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) throwWindowsError(what, ::GetLastError());
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(length + 1);
    }
    // "\\?\C:\dir" and "\\?\UNC\server\share", in the form the user would type.
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0)
        name = L"\\\\" + name.substr(8);
    else if (name.rfind(L"\\\\?\\", 0) == 0)
        name = name.substr(4);
    std::string result = narrowed(name);
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

std::string readSymbolicLink(const std::string&)
{
    // A Windows link is a reparse point that only a privileged or developer-mode process makes;
    // storing it as a Unix link would promise a target that may be a junction or a volume.
    throw CToolError("symbolic links are not stored on Windows (leave out -y)");
}

std::vector<std::string> directoryNames(const std::string& path, const std::string& what)
{
    std::wstring pattern = windowsPath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A file where a directory was meant: "Not a directory", as on Linux.
        const DWORD attributes = ::GetFileAttributesW(windowsPath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throwSystemError(what, ENOTDIR);
        throwWindowsError(what, error);
    }
    std::vector<std::string> names;
    DWORD error = 0;
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            names.push_back(narrowed(found.cFileName, std::wcslen(found.cFileName)));
    } while (::FindNextFileW(search, &found));
    error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) throwWindowsError(what, error);
    return names;
}

void removeFile(const std::string& path) noexcept
{
    ::DeleteFileW(windowsPath(path).c_str());
}

void removeDirectory(const std::string& path) noexcept
{
    ::RemoveDirectoryW(windowsPath(path).c_str());
}

} // namespace tessim::tool
