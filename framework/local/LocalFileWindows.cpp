// CLocalFile on Windows: a HANDLE from CreateFileW, ReadFile and WriteFile at explicit offsets,
// and GetLastError for the errors, mapped to the same problems as errno on Unix.

#include <framework/local/LocalFile_p.h>

#include <limits>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vesk::detail {

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED and ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD DirectoryNotSupported = 336;
constexpr DWORD DiskQuotaExceeded = 1295;

HANDLE asHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

/// The system's text for `error` in the user's language, without the line break that ends it.
String systemErrorText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        if (error == DirectoryNotSupported) return String("Is a directory");
        return String("Windows error " + std::to_string(error));
    }
    std::wstring message(text, length);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return String(message.c_str());
}

CFileSystemError::Problem problemOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return CFileSystemError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: // another process opened the file without sharing it
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return CFileSystemError::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return CFileSystemError::AlreadyExists;
    case DirectoryNotSupported:
        return CFileSystemError::NotAFile;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case DiskQuotaExceeded:
        return CFileSystemError::NoSpace;
    case ERROR_TOO_MANY_OPEN_FILES:
        return CFileSystemError::TooManyOpenFiles;
    default:
        return CFileSystemError::IOFailed;
    }
}

/// "<what>: <the system's text for error>", with the problem that the error code names.
[[noreturn]] void throwSystemError(const char* what, DWORD error, const CURI& uri)
{
    throwFileError(problemOf(error), String(what) + ": " + systemErrorText(error), uri);
}

/// `path` (wxString holds UTF-16 here, as Windows' calls take it) made absolute, with
/// backslashes; empty when GetFullPathNameW fails, with GetLastError telling why. A path in
/// the \\?\ form is kept as it is: it is absolute and literal already.
std::wstring fullPathOf(std::wstring text)
{
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    if (text.rfind(L"\\\\?\\", 0) == 0) return text;
    DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full;
    while (size != 0) {
        full.resize(size);
        const DWORD written = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
        if (written == 0) return std::wstring();
        if (written < size) {
            full.resize(written);
            return full;
        }
        size = written; // the current directory changed in between
    }
    return std::wstring();
}

/// `path` made absolute and given the "\\?\" prefix, so that neither MAX_PATH nor the
/// Win32 name rules (trailing dots and spaces dropped) change which file it names.
std::wstring extendedPath(const String& path, const CURI& uri)
{
    const std::wstring full = fullPathOf(path.wx().ToStdWstring());
    if (full.empty()) throwSystemError("Cannot open file", ::GetLastError(), uri);
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    // A device (\\.\NUL) stays as GetFullPathNameW names it.
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

DWORD dispositionOf(LocalOpenMode mode)
{
    switch (mode) {
    case LocalOpenMode::ReadExisting: return OPEN_EXISTING;
    case LocalOpenMode::ReadCreating: return OPEN_ALWAYS;
    case LocalOpenMode::ReadWrite: return OPEN_ALWAYS;
    case LocalOpenMode::ReadWriteTruncating: return CREATE_ALWAYS;
    }
    return OPEN_EXISTING;
}

// ReadFile and WriteFile take a 32-bit count.
DWORD chunkOf(std::int64_t size)
{
    constexpr std::int64_t largest = std::int64_t{1} << 30;
    return static_cast<DWORD>(size < largest ? size : largest);
}

OVERLAPPED at(std::int64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

} // namespace

CLocalFile CLocalFile::open(const String& path, LocalOpenMode mode, const CURI& uri)
{
    const std::wstring name = extendedPath(path, uri);
    const bool writing = mode == LocalOpenMode::ReadWrite || mode == LocalOpenMode::ReadWriteTruncating;
    const DWORD access = GENERIC_READ | (writing ? GENERIC_WRITE : 0);
    // Shared for reading, writing, renaming and deleting, as a Unix descriptor is: two streams
    // on one file, and a file replaced while a reader has it open, work as they do on Linux.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle = ::CreateFileW(name.c_str(), access, share, nullptr, dispositionOf(mode),
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Windows refuses to open a directory as a file with "access denied".
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throwSystemError("Cannot open file", DirectoryNotSupported, uri);
        throwSystemError("Cannot open file", error, uri);
    }
    return CLocalFile(reinterpret_cast<std::intptr_t>(handle));
}

std::int64_t CLocalFile::readSome(void* target, std::int64_t size, std::int64_t offset, const CURI& uri)
{
    OVERLAPPED position = at(offset);
    DWORD got = 0;
    if (!::ReadFile(asHandle(handle), target, chunkOf(size), &got, &position)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;
        throwSystemError("Cannot read file", error, uri);
    }
    return got;
}

std::int64_t CLocalFile::writeSome(const void* data, std::int64_t size, std::int64_t offset, const CURI& uri)
{
    OVERLAPPED position = at(offset);
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle), data, chunkOf(size), &written, &position))
        throwSystemError("Cannot write file", ::GetLastError(), uri);
    if (written == 0) throwSystemError("Cannot write file", ERROR_WRITE_FAULT, uri);
    return written;
}

std::int64_t CLocalFile::getLength(const CURI& uri)
{
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(asHandle(handle), &length))
        throwSystemError("Cannot get file length", ::GetLastError(), uri);
    return length.QuadPart;
}

void CLocalFile::setLength(std::int64_t length, const CURI& uri)
{
    // By handle rather than with SetFilePointerEx and SetEndOfFile: the file has no position of
    // its own to disturb.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!::SetFileInformationByHandle(asHandle(handle), FileEndOfFileInfo, &end, sizeof end))
        throwSystemError("Cannot set file length", ::GetLastError(), uri);
}

void CLocalFile::close(const CURI& uri)
{
    if (!::CloseHandle(asHandle(std::exchange(handle, closedHandle))))
        throwSystemError("Cannot close file", ::GetLastError(), uri);
}

void CLocalFile::closeQuietly() noexcept
{
    ::CloseHandle(asHandle(std::exchange(handle, closedHandle)));
}

void throwFileTooLarge(const char* what, const CURI& uri)
{
    throwSystemError(what, ERROR_FILE_TOO_LARGE, uri);
}

std::filesystem::path absoluteLocalPath(const String& path, std::error_code& error)
{
    // GetFullPathNameW rather than std::filesystem::absolute, which MinGW's library gets wrong
    // for UNC paths and the \\?\ form (it puts the current drive before them).
    const std::wstring full = fullPathOf(path.wx().ToStdWstring());
    if (full.empty()) {
        error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return std::filesystem::path();
    }
    error.clear();
    return std::filesystem::path(full);
}

String localPathOfURIPath(const String& uriPath)
{
    // file:///C:/dir/file names C:\dir\file: the URI path's leading slash is not the drive's.
    std::wstring path = uriPath.wx().ToStdWstring();
    const bool drive = path.size() >= 3 && path[0] == L'/'
        && ((path[1] >= L'A' && path[1] <= L'Z') || (path[1] >= L'a' && path[1] <= L'z')) && path[2] == L':'
        && (path.size() == 3 || path[3] == L'/');
    if (drive) path.erase(0, 1);
    if (path.size() == 2 && drive) path += L'/';
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return String(path.c_str());
}

String uriPathOfLocalPath(const std::filesystem::path& absolute)
{
    std::wstring path = absolute.wstring();
    // The long-path prefixes say how to reach a file, not which one it is.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0)
        path.erase(0, 4);
    for (wchar_t& c : path)
        if (c == L'\\') c = L'/';
    // A drive letter comes after the URI path's slash: file:///C:/dir.
    if (path.size() >= 2 && path[1] == L':') path.insert(0, 1, L'/');
    return String(path.c_str());
}

} // namespace vesk::detail
