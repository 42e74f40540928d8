#include <tools/platform/TargetDirectory.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/windows/WindowsSupport.h>

#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

// Every directory below the target is opened by NtCreateFile relative to its parent's handle,
// the Windows counterpart of openat: a name is looked up in the directory that was opened, not
// along a path that someone could change meanwhile, and FILE_OPEN_REPARSE_POINT opens a
// symbolic link or junction itself, which is then refused, rather than following it.
//
// A file being extracted is marked for deletion (FileDispositionInfo) from the moment it exists
// until its data is complete: the system removes it when its handle closes, whether the tool
// gives up on the entry, Ctrl+C ends the process, or the process is killed or crashes. Commit
// clears the mark, and a replacing file, written under a temporary name, takes its name with a
// rename by handle that replaces the old file (or link) in one step.

namespace tessim::tool {

using namespace windows;

namespace {

constexpr NTSTATUS statusNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS statusNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS statusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS statusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);

// NtCreateFile's dispositions and options, which winternl.h does not all define.
constexpr ULONG fileOpen = 1;
constexpr ULONG fileCreate = 2;
constexpr ULONG fileOpenIf = 3;
constexpr ULONG optionDirectory = 0x00000001;
constexpr ULONG optionSynchronous = 0x00000020;
constexpr ULONG optionNonDirectory = 0x00000040;
constexpr ULONG optionOpenReparsePoint = 0x00200000;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK directoryAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE
                                        | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK fileAccess = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE;

/// Opens or creates `name` in the open `directory`; the status, and the handle in `opened`.
NTSTATUS openRelative(const CFileDescriptor& directory, const std::string& name, ACCESS_MASK access,
                      ULONG disposition, ULONG options, CFileDescriptor& opened)
{
    std::wstring wide = widened(name);
    UNICODE_STRING objectName;
    objectName.Buffer = wide.data();
    objectName.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, handleOf(directory), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status = ::NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                           shareAll, disposition, options | optionSynchronous, nullptr, 0);
    if (NT_SUCCESS(status)) opened = descriptorOf(handle);
    return status;
}

[[noreturn]] void throwStatus(const std::string& what, NTSTATUS status)
{
    throwWindowsError(what, ::RtlNtStatusToDosError(status));
}

DWORD attributesOf(const CFileDescriptor& file)
{
    FILE_BASIC_INFO information{};
    if (!::GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &information, sizeof information))
        return INVALID_FILE_ATTRIBUTES;
    return information.FileAttributes;
}

/// What `name` in `directory` is, without following it: its attributes, or
/// INVALID_FILE_ATTRIBUTES when nothing is there.
DWORD existingAttributes(const CFileDescriptor& directory, const std::string& name)
{
    CFileDescriptor existing;
    if (!NT_SUCCESS(openRelative(directory, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, fileOpen,
                                 optionOpenReparsePoint, existing)))
        return INVALID_FILE_ATTRIBUTES;
    return attributesOf(existing);
}

std::string existingTargetProblem(const CFileDescriptor& directory, const std::string& name, bool overwrite)
{
    const DWORD attributes = existingAttributes(directory, name);
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::string();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return "is a directory";
    if (!overwrite) return "already exists (use --overwrite to replace it)";
    return std::string();
}

bool markForDeletion(const CFileDescriptor& file, bool deleted)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

/// The path of the open `directory` as its handle names it now ("\\?\C:\dir"); empty when
/// it cannot be had.
std::wstring pathOf(const CFileDescriptor& directory)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handleOf(directory), path.data(),
                                                         static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
}

/// Renames the open `file` to `name` in `directory`, replacing what is there (a file or a
/// link, never followed). The new name is the directory's NT path and the name: Wine takes a
/// bare name relative to the current directory, and a name relative to RootDirectory not at all.
bool renameReplacing(const CFileDescriptor& file, const CFileDescriptor& directory, const std::string& name)
{
    std::wstring target = pathOf(directory);
    if (target.empty()) return false;
    if (target.rfind(L"\\\\?\\", 0) == 0) target = L"\\??\\" + target.substr(4);
    target += L"\\" + widened(name);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    return ::SetFileInformationByHandle(handleOf(file), FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != 0;
}

void setTimes(const CFileDescriptor& file, std::time_t modified, const std::string& displayPath)
{
    const FILETIME time = toFileTime(modified);
    if (!::SetFileTime(handleOf(file), nullptr, &time, &time))
        throwWindowsError("cannot set the time of " + quoted(displayPath), ::GetLastError());
}

void makeDirectories(const std::string& path)
{
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t end = position;
        while (end < path.size() && !isPathSeparator(path[end])) ++end;
        const std::string prefix = path.substr(0, end);
        position = end + 1;
        if (prefix.empty() || prefix == "." || prefix == ".." || prefix.back() == ':') continue;
        const std::wstring name = windowsPath(prefix);
        if (::CreateDirectoryW(name.c_str(), nullptr)) continue;
        const DWORD error = ::GetLastError();
        // "\\server" and "\\server\share", or a drive, are no directories to create.
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (error == ERROR_ALREADY_EXISTS) continue;
        if (prefix.rfind("\\\\", 0) == 0 || prefix.rfind("//", 0) == 0) continue;
        throwWindowsError("cannot create directory " + quoted(prefix), error);
    }
}

} // namespace

CTargetDirectory::CTargetDirectory(std::string path) : rootPath(std::move(path))
{
    makeDirectories(rootPath);
    const HANDLE handle = ::CreateFileW(windowsPath(rootPath).c_str(), directoryAccess, shareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwWindowsError("cannot open directory " + quoted(rootPath), ::GetLastError());
    root = descriptorOf(handle);
    const DWORD attributes = attributesOf(root);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throwSystemError("cannot open directory " + quoted(rootPath), ENOTDIR);
}

const CFileDescriptor& CTargetDirectory::openDirectory(const std::vector<std::string>& segments,
                                                       std::size_t count, bool create) const
{
    if (count == 0) return root;
    std::size_t start = 0;
    if (lastDirectory.isOpen() && lastSegments.size() <= count
        && std::equal(lastSegments.begin(), lastSegments.end(), segments.begin()))
        start = lastSegments.size();
    if (start == count) return lastDirectory;
    CFileDescriptor current;
    for (std::size_t i = start; i < count; ++i) {
        const CFileDescriptor& parent = current.isOpen() ? current : start > 0 ? lastDirectory : root;
        CFileDescriptor next;
        const NTSTATUS status = openRelative(parent, segments[i], directoryAccess, create ? fileOpenIf : fileOpen,
                                             optionDirectory | optionOpenReparsePoint, next);
        if (!NT_SUCCESS(status)) {
            if (status == statusNotADirectory) {
                const DWORD attributes = existingAttributes(parent, segments[i]);
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    throw CToolError(quoted(describe(segments, i + 1)) +
                                     " is a symbolic link; extraction does not follow links");
                throw CToolError(quoted(describe(segments, i + 1)) + " exists and is not a directory");
            }
            throwStatus((create && status != statusNameNotFound ? "cannot create directory " : "cannot open directory ")
                            + quoted(describe(segments, i + 1)),
                        status);
        }
        if (attributesOf(next) & FILE_ATTRIBUTE_REPARSE_POINT)
            throw CToolError(quoted(describe(segments, i + 1)) + " is a symbolic link; extraction does not follow links");
        current = std::move(next);
    }
    lastDirectory = std::move(current);
    lastSegments.assign(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(count));
    return lastDirectory;
}

CPendingFile::CPendingFile(const CFileDescriptor& directoryFd, std::string fileName, std::string display,
                           bool replace)
    : directory(directoryFd), name(std::move(fileName)), displayPath(std::move(display))
{
    const std::string problem = existingTargetProblem(directory, name, replace);
    if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
    const ULONG options = optionNonDirectory | optionOpenReparsePoint;
    if (!replace) {
        // A new file under its own name, taken exclusively, as on Unix.
        const NTSTATUS status = openRelative(directory, name, fileAccess, fileCreate, options, file);
        if (status == statusNameCollision)
            throw CToolError(quoted(displayPath) + " already exists (use --overwrite to replace it)");
        if (status == statusFileIsADirectory) throw CToolError(quoted(displayPath) + " is a directory");
        if (!NT_SUCCESS(status)) throwStatus("cannot create " + quoted(displayPath), status);
        createdInPlace = true;
    } else {
        for (int attempt = 0; attempt < 100 && !file.isOpen(); ++attempt) {
            std::string candidate = ".tessim-" + randomSuffix() + ".part";
            const NTSTATUS status = openRelative(directory, candidate, fileAccess, fileCreate, options, file);
            if (NT_SUCCESS(status)) {
                temporaryName = std::move(candidate);
                break;
            }
            if (status != statusNameCollision) throwStatus("cannot create a file next to " + quoted(displayPath), status);
        }
        if (!file.isOpen()) throw CToolError("cannot find a free temporary name next to " + quoted(displayPath));
    }
    if (!markForDeletion(file, true)) {
        const DWORD error = ::GetLastError();
        file = CFileDescriptor();
        throwWindowsError("cannot create " + quoted(displayPath), error);
    }
}

CPendingFile::~CPendingFile()
{
    // Closing the handle removes the file while its deletion mark is set.
    if (!committed && file.isOpen()) markForDeletion(file, true);
}

void CPendingFile::write(const void* data, std::size_t size)
{
    writeAll(file, data, size, "cannot write " + quoted(displayPath));
}

void CPendingFile::commit(std::optional<std::time_t> modified, std::optional<std::uint32_t>)
{
    // Unix permission bits have nothing to map to on Windows (the ACL comes from the directory).
    if (modified) setTimes(file, *modified, displayPath);
    if (!markForDeletion(file, false)) throwWindowsError("cannot create " + quoted(displayPath), ::GetLastError());
    if (!createdInPlace && !renameReplacing(file, directory, name)) {
        const DWORD error = ::GetLastError();
        const std::string problem = existingTargetProblem(directory, name, true);
        if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
        throwWindowsError("cannot create " + quoted(displayPath), error);
    }
    committed = true;
    file.close("cannot write " + quoted(displayPath));
}

void createSymbolicLink(const CFileDescriptor& directory, const std::string& name, const std::string& target,
                        const std::string& displayPath, bool overwrite)
{
    const std::string problem = existingTargetProblem(directory, name, overwrite);
    if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
    // Windows makes links by path: the directory's own path, as its handle names it now.
    const std::wstring directoryPath = pathOf(directory);
    if (directoryPath.empty()) throwWindowsError("cannot create " + quoted(displayPath), ::GetLastError());
    std::wstring linkTarget = widened(target);
    for (wchar_t& c : linkTarget)
        if (c == L'/') c = L'\\';
    // Developer mode lets a user without the privilege create links (Windows 10 and later).
    constexpr DWORD allowUnprivileged = 0x2;
    const auto makeLink = [&](const std::string& linkName) {
        const std::wstring path = directoryPath + L"\\" + widened(linkName);
        return ::CreateSymbolicLinkW(path.c_str(), linkTarget.c_str(), allowUnprivileged) != 0;
    };
    if (!overwrite) {
        if (makeLink(name)) return;
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            throw CToolError(quoted(displayPath) + " already exists (use --overwrite to replace it)");
        throwWindowsError("cannot create the symbolic link " + quoted(displayPath), error);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = ".tessim-" + randomSuffix() + ".part";
        if (!makeLink(candidate)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
            throwWindowsError("cannot create the symbolic link " + quoted(displayPath), error);
        }
        const std::wstring from = directoryPath + L"\\" + widened(candidate);
        const std::wstring to = directoryPath + L"\\" + widened(name);
        if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD error = ::GetLastError();
            ::DeleteFileW(from.c_str());
            throwWindowsError("cannot create " + quoted(displayPath), error);
        }
        return;
    }
    throw CToolError("cannot find a free temporary name next to " + quoted(displayPath));
}

bool mayFoldCase(const std::string&)
{
    // NTFS, FAT and exFAT take names in any case; a directory made case-sensitive for WSL is the
    // exception, and treating it as folding only costs extract -j its workers.
    return true;
}

void setDirectoryPermissions(const CFileDescriptor&, std::uint32_t, const std::string&)
{
    // Nothing to map Unix permission bits to; the directory keeps the ACL it inherited.
}

void setDirectoryTime(const CFileDescriptor& directory, std::time_t modified, const std::string& displayPath)
{
    setTimes(directory, modified, displayPath);
}

} // namespace tessim::tool
