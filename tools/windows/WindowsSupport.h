#pragma once

// What the Windows implementations of tools/platform/ share: text in UTF-8 and UTF-16, paths
// in the form Windows' calls take, handles in a CFileDescriptor, and the system's errors as the
// tool reports them. Included only by the files of tools/windows/.

#include <tools/platform/Files.h>

#include <cstdint>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tessim::tool::windows {

/// UTF-8 as UTF-16; invalid bytes become U+FFFD (the tool checks names before they get here).
std::wstring widened(const std::string& text);
/// UTF-16 as UTF-8.
std::string narrowed(const wchar_t* text, std::size_t length);
inline std::string narrowed(const std::wstring& text) { return narrowed(text.data(), text.size()); }

/// The tool's path (UTF-8, '/' or '\\' between segments, relative or absolute) as Windows'
/// calls take it: absolute, with backslashes and the "\\?\" prefix, so that neither MAX_PATH
/// nor Win32's dropping of trailing dots and spaces changes which file it names. A device
/// ("NUL", "\\.\COM1") keeps the form GetFullPathNameW gives it.
std::wstring windowsPath(const std::string& path);

/// A HANDLE kept in a CFileDescriptor: Windows' handles are 32-bit values even in a 64-bit
/// process, so that they survive the int (INVALID_HANDLE_VALUE is -1, never an open one).
inline HANDLE handleOf(const CFileDescriptor& file)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file.get()));
}
inline CFileDescriptor descriptorOf(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return CFileDescriptor();
    return CFileDescriptor(static_cast<int>(reinterpret_cast<std::intptr_t>(handle)));
}

/// The errno value that means what `error` means (ERROR_FILE_NOT_FOUND: ENOENT), so that the
/// portable code compares one set of numbers and prints the same words as on Linux; EIO for
/// an error without a match.
int errnoOf(DWORD error);

/// Throws CToolError "`what`: <reason>": the C library's words where errnoOf has a match, so
/// that messages read as on Linux, else the system's own text (FormatMessageW).
[[noreturn]] void throwWindowsError(const std::string& what, DWORD error);

/// FILETIME (100 ns since 1601) and Unix time (seconds since 1970) both ways.
FILETIME toFileTime(std::time_t time);
std::time_t fromFileTime(const FILETIME& time, long* nanoseconds = nullptr);

} // namespace tessim::tool::windows
