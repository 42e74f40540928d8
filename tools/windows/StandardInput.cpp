/*
 * Copies an archive piped or redirected into standard input to a temporary file. The input is
 * checked before anything is created: a missing handle or a console is refused. Blocks are then
 * copied until the input ends, and the open file and its path move into the returned object. A
 * failed read or write throws instead of returning a partial copy.
 */
#include <tools/platform/StandardInput.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/windows/WindowsSupport.h>

#include <vector>

namespace tessim::tool {

using namespace windows;

namespace {

std::wstring temporaryDirectory()
{
    std::wstring directory(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(directory.size()), directory.data());
    // A buffer that is too small yields the size needed, which exceeds the buffer's. The fallback
    // ends in a backslash, as GetTempPathW's result does, because the caller appends the file name
    // directly.
    if (length == 0 || length > directory.size()) return L".\\";
    directory.resize(length);
    return directory;
}

/// A new file in the temporary directory that goes away with the last handle to it, which is
/// this process's however it ends (FILE_FLAG_DELETE_ON_CLOSE; Windows has no unnamed files).
/// Other processes cannot open it: each open must share deletion, and the name is random.
CFileDescriptor createDeletedOnClose(const std::string& what, std::string& path)
{
    const std::wstring directory = temporaryDirectory();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = directory + L"tessim-stdin-" + widened(randomSuffix()) + L".zip";
        const HANDLE handle =
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            path = narrowed(name);
            return descriptorOf(handle);
        }
        const DWORD error = ::GetLastError();
        // Only a taken name is worth another random suffix; other errors, such as denied access,
        // end the search at once.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            throwWindowsError(what + " in " + quoted(narrowed(directory)), error);
    }
    throw CToolError(what + ": no free temporary name in " + quoted(narrowed(directory)));
}

} // namespace

CSpooledInput CSpooledInput::fromStandardInput()
{
    const std::string what = "cannot read the archive from standard input";
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) throwSystemError(what, EBADF);
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode))
        throw CToolError(what + ": it is a terminal (give the archive with '< FILE' or a pipe, or name a file '-' as './-')");
    std::string path;
    CFileDescriptor file = createDeletedOnClose(what, path);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
            const DWORD error = ::GetLastError();
            // A pipe whose writer has closed its end reports an error rather than zero bytes, so
            // this is a normal end of input.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            throwWindowsError(what, error);
        }
        if (count == 0) break;
        writeAll(file, buffer.data(), count, what + ": cannot write the temporary copy");
    }
    return CSpooledInput(std::move(file), std::move(path));
}

} // namespace tessim::tool
