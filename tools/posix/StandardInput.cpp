#include <tools/platform/StandardInput.h>

#include <tools/ToolError.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tessim::tool {

namespace {

std::string temporaryDirectory()
{
    const char* directory = std::getenv("TMPDIR");
    return directory && *directory ? directory : "/tmp";
}

/// A new file in the temporary directory that no other process can open by name: O_TMPFILE
/// where the file system has it, otherwise a unique name removed at once.
CFileDescriptor createUnnamedFile(const std::string& what)
{
    const std::string directory = temporaryDirectory();
#ifdef O_TMPFILE
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return CFileDescriptor(fd);
    // EOPNOTSUPP and EISDIR: the file system or kernel has no O_TMPFILE; a named file does.
#endif
    std::string name = directory + "/tessim-stdin-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int named = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (named < 0) throwSystemError(what + " in " + quoted(directory), errno);
    ::unlink(buffer.data());
    return CFileDescriptor(named);
}

} // namespace

CSpooledInput CSpooledInput::fromStandardInput()
{
    const std::string what = "cannot read the archive from standard input";
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0) throwSystemError(what, errno);
    if (::isatty(STDIN_FILENO))
        throw CToolError(what + ": it is a terminal (give the archive with '< FILE' or a pipe, or name a file '-' as './-')");
    CFileDescriptor file = createUnnamedFile(what);
    const CFileDescriptor input(::dup(STDIN_FILENO));
    if (!input.isOpen()) throwSystemError(what, errno);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t count = readSome(input, buffer.data(), buffer.size(), what);
        if (count == 0) break;
        writeAll(file, buffer.data(), count, what + ": cannot write the temporary copy");
    }
    // Opened again through the process's own descriptor: a new, independent open of the same
    // unnamed file for each reader, which no other process can reach.
    std::string openPath = "/proc/self/fd/" + std::to_string(file.get());
    if (::access(openPath.c_str(), R_OK) != 0) openPath = "/dev/fd/" + std::to_string(file.get());
    return CSpooledInput(std::move(file), std::move(openPath));
}

} // namespace tessim::tool
