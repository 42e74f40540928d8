#include <tools/platform/Process.h>

#include <tools/windows/WindowsSupport.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace tessim::tool {

using namespace windows;

namespace {

UINT savedOutputCodePage = 0;

void restoreConsoleCodePage()
{
    if (savedOutputCodePage != 0) ::SetConsoleOutputCP(savedOutputCodePage);
}

/// Lets the console at `which` take the progress line's ANSI escapes (Windows 10 and later;
/// older consoles keep their mode and show the line without clearing its end).
void enableEscapes(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

} // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(narrowed(wide[i], std::wcslen(wide[i])));
    ::LocalFree(wide);
    return arguments;
}

std::optional<std::string> environmentVariable(const char* name)
{
    const std::wstring wideName = widened(name);
    DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value;
    for (;;) {
        value.assign(size, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
        if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (length < size) {
            value.resize(length);
            return narrowed(value);
        }
        size = length;
    }
}

void prepareStandardStreams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)
                         || ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode);
    if (!console) return;
    // The tool's text is UTF-8; the console shows it as such under its UTF-8 code page, which
    // the console keeps after the process, so the one it had is given back at exit.
    const UINT previous = ::GetConsoleOutputCP();
    if (previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        savedOutputCodePage = previous;
        std::atexit(restoreConsoleCodePage);
    }
    enableEscapes(STD_OUTPUT_HANDLE);
    enableEscapes(STD_ERROR_HANDLE);
}

} // namespace tessim::tool
