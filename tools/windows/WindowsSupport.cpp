/*
 * Converts text, paths, error codes and times between the portable code's forms and those of
 * Windows' calls. A path passes through widened and fullPathOf before windowsPath picks its
 * prefix. An error passes through errnoOf first, and only one without an errno value gets the
 * system's own text, which narrowed turns into UTF-8. The functions keep no state between calls,
 * though a relative path depends on the process's current directory.
 */
#include <tools/windows/WindowsSupport.h>

#include <tools/ToolError.h>

#include <cerrno>

namespace tessim::tool::windows {

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED and ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD directoryNotSupported = 336;
constexpr DWORD diskQuotaExceeded = 1295;

/// Seconds between 1601-01-01 and 1970-01-01, Windows' epoch and Unix's.
constexpr std::int64_t epochDifference = 11644473600LL;

std::wstring fullPathOf(const std::wstring& text)
{
    // With no buffer the call returns the size needed including the terminating null; once the
    // text fits, it returns the length without it. So `written < size` means success: for "C:\a"
    // size is 5 and written is 4.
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

std::string systemText(DWORD error)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must be copied before LocalFree releases it. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "Windows error " + std::to_string(error);
    std::wstring message(text, length);
    ::LocalFree(text);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied", which fits at the end of a one-line message.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    return narrowed(message);
}

} // namespace

std::wstring widened(const std::string& text)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return std::wstring();
    // The first call only measures. As the length is passed explicitly, no terminating null is
    // counted in `size`.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string narrowed(const wchar_t* text, std::size_t length)
{
    if (length == 0) return std::string();
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring windowsPath(const std::string& path)
{
    std::wstring text = widened(path);
    // Must come before the prefix tests, which look for backslashes only: "//?/C:/x" is recognised
    // as already prefixed.
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    if (text.rfind(L"\\\\?\\", 0) == 0) return text;
    const std::wstring full = fullPathOf(text);
    // What cannot be made absolute is left to the call, which then reports why.
    if (full.empty()) return text;
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    // A network path swaps its two leading backslashes for the UNC prefix: "\\server\share\f"
    // becomes "\\?\UNC\server\share\f".
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file that another process holds open or locked is thus reported like one without
    // permission.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case diskQuotaExceeded:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case directoryNotSupported:
        return EISDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        // 0 stands for no match and makes throwWindowsError use the system's text.
        return 0;
    }
}

// Takes the code as a value because cleanup calls may overwrite GetLastError; readLineWithoutEcho
// saves it first for that reason.
void throwWindowsError(const std::string& what, DWORD error)
{
    const int number = errnoOf(error);
    if (number != 0) throwSystemError(what, number);
    throw CToolError(what + ": " + systemText(error));
}

FILETIME toFileTime(std::time_t time)
{
    // The epoch shift is added in seconds, before scaling to 100 ns ticks: time 0 gives
    // 116444736000000000.
    const std::uint64_t ticks = static_cast<std::uint64_t>((static_cast<std::int64_t>(time) + epochDifference) * 10000000LL);
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

std::time_t fromFileTime(const FILETIME& time, long* nanoseconds)
{
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    std::int64_t seconds = ticks / 10000000LL;
    std::int64_t rest = ticks % 10000000LL;
    // The remainder is below 10000000 ticks, so the result stays below one second and fits
    // Windows' 32-bit long: 5000000 ticks give 500000000 ns.
    if (nanoseconds) *nanoseconds = static_cast<long>(rest * 100);
    return static_cast<std::time_t>(seconds - epochDifference);
}

} // namespace tessim::tool::windows
