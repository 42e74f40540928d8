#include <tools/platform/Terminal.h>

#include <tools/ToolError.h>
#include <tools/windows/WindowsSupport.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace tessim::tool {

using namespace windows;

namespace {

bool isConsole(DWORD which)
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// The console's input mode to restore when Ctrl+C or closing the console ends the process
// while echo is off.
HANDLE promptInput = nullptr;
DWORD savedMode = 0;
volatile LONG echoIsOff = 0;

BOOL WINAPI restoreConsoleAndDie(DWORD)
{
    if (echoIsOff) ::SetConsoleMode(promptInput, savedMode);
    // Not handled: the next handler (the default one) ends the process.
    return FALSE;
}

} // namespace

bool standardOutputIsTerminal()
{
    return isConsole(STD_OUTPUT_HANDLE);
}

void setStandardOutputBinary()
{
    // prepareStandardStreams (Process.h) made every standard stream binary at the start; an
    // archive on standard output must not have its bytes 10 turned into 13 10 in any case.
    _setmode(_fileno(stdout), _O_BINARY);
}

bool standardInputIsTerminal()
{
    // A console, not merely a character device: _isatty is true for NUL as well.
    return isConsole(STD_INPUT_HANDLE);
}

bool standardErrorIsTerminal()
{
    return isConsole(STD_ERROR_HANDLE);
}

int standardErrorColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &information)) return 0;
    return information.srWindow.Right - information.srWindow.Left + 1;
}

std::string readLineWithoutEcho(const std::string& prompt, const std::string& what)
{
    promptInput = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(promptInput, &savedMode)) throwWindowsError(what, ::GetLastError());
    ::SetConsoleCtrlHandler(restoreConsoleAndDie, TRUE);
    // Line input without echo; Ctrl+C still interrupts (processed input).
    const DWORD quiet = (savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    echoIsOff = 1;
    if (!::SetConsoleMode(promptInput, quiet)) {
        const DWORD error = ::GetLastError();
        echoIsOff = 0;
        ::SetConsoleCtrlHandler(restoreConsoleAndDie, FALSE);
        throwWindowsError(what, error);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);

    // Read as UTF-16, whatever the console's code page, and given back as UTF-8.
    std::wstring line;
    wchar_t piece[256];
    bool ended = false;
    while (!ended) {
        DWORD count = 0;
        if (!::ReadConsoleW(promptInput, piece, 256, &count, nullptr) || count == 0) break;
        for (DWORD i = 0; i < count; ++i) {
            if (piece[i] == L'\n') {
                ended = true;
                break;
            }
            if (piece[i] != L'\r') line += piece[i];
        }
    }

    ::SetConsoleMode(promptInput, savedMode);
    echoIsOff = 0;
    ::SetConsoleCtrlHandler(restoreConsoleAndDie, FALSE);
    // The line feed that was typed was not echoed either.
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return narrowed(line);
}

} // namespace tessim::tool
