#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#if defined(_WIN32)
#include <atomic>
#include <chrono>
#include <thread>
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace tessim::test {

namespace {

/// Paths are UTF-8 here; on Windows a narrow path would be read in the ANSI code page.
fs::path pathOf(const std::string& utf8)
{
#if defined(_WIN32)
    return fs::u8path(utf8);
#else
    return fs::path(utf8);
#endif
}

#if defined(_WIN32)
/// Under Wine, Z: is the Unix root: "Z:/tmp/x" and "/tmp/x" name one file for a test program
/// and for the Unix tools that it starts, and the short form is the one that both understand.
std::string unixForm(std::string path)
{
    for (std::size_t at = 0; (at = path.find("Z:/", at)) != std::string::npos;) path.erase(at, 2);
    return path;
}
#endif

} // namespace

TempDir::TempDir()
{
#if defined(_WIN32)
    // No mkdtemp: a random name, created only when it does not exist yet.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("tessim-test-" + std::to_string(seed()));
        if (fs::create_directory(candidate)) root = unixForm(candidate.generic_u8string());
    }
    if (root.empty()) throw std::runtime_error("cannot create a temporary directory");
#else
    std::string pattern = (fs::temp_directory_path() / "tessim-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    root = pattern;
#endif
}

#if defined(_WIN32)
namespace {

/// Removes `path` and, when it is a directory, what it holds, never following a link: MinGW's
/// remove_all does not return on a Unix symbolic link that Wine shows in a directory. `path` is
/// in the \\?\ form, which reaches paths longer than MAX_PATH.
/// `attributes` are the ones that the directory listing gave: a dangling link has none of its
/// own to look up.
void removeTree(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") removeTree(path + L"\\" + name, found.dwFileAttributes);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(path.c_str());
    else
        DeleteFileW(path.c_str());
}

} // namespace
#endif

TempDir::~TempDir()
{
#if defined(_WIN32)
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(pathOf(root).wstring().c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    if (length == 0 || length >= full.size()) return;
    full.resize(length);
    const std::wstring extended = L"\\\\?\\" + full;
    const DWORD attributes = GetFileAttributesW(extended.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) removeTree(extended, attributes);
#else
    std::error_code ignored;
    fs::remove_all(pathOf(root), ignored);
#endif
}

std::string TempDir::file(const std::string& name) const
{
    return root + "/" + name;
}

vesk::CURI TempDir::uri(const std::string& name) const
{
    const vesk::String path(file(name));
    return vesk::CURI("file", path, nullptr, nullptr, vesk::String(""), -1, nullptr, nullptr);
}

Bytes readBytes(const std::string& path)
{
    std::ifstream in(pathOf(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    fs::create_directories(pathOf(path).parent_path());
    std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeText(const std::string& path, const std::string& text)
{
    writeBytes(path, toBytes(text));
}

Bytes toBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::int64_t modifiedSeconds(const std::string& path)
{
#if defined(_WIN32)
    struct _stat64 info {};
    if (_wstat64(pathOf(path).c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
#endif
    return static_cast<std::int64_t>(info.st_mtime);
}

std::int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second)
{
    // Days since 1970-01-01 of the proleptic Gregorian calendar, counted from March so that
    // the leap day ends the year.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = std::int64_t{era} * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

#if defined(_WIN32)
namespace {

/// True under Wine, which marks its ntdll with an export of its own.
bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

CommandResult run(const std::string& command, const std::string& directory)
{
    if (!underWine()) throw std::runtime_error("no /bin/sh for: " + command);
    // Wine starts a Unix program from a Windows one, but returns at once, with status 0, and
    // cannot wait for it. So the shell writes its output and, last, its status into files of
    // their own, which this side waits for.
    static std::atomic<unsigned> counter{0};
    const std::string base = unixForm(
        (fs::temp_directory_path() / ("tessim-run-" + std::to_string(GetCurrentProcessId()) + "-"
                                      + std::to_string(++counter)))
            .generic_u8string());
    std::string script = "PATH=/usr/local/bin:/usr/bin:/bin; export PATH\n";
    if (!directory.empty()) script += "cd " + shellQuote(unixForm(directory)) + " || exit 1\n";
    script += "(" + unixForm(command) + "\n) >" + shellQuote(base + ".out") + " 2>&1\n";
    script += "echo $? >" + shellQuote(base + ".tmp") + " && mv " + shellQuote(base + ".tmp") + " "
        + shellQuote(base + ".status") + "\n";
    writeText(base + ".sh", script);

    std::wstring line = L"Z:\\bin\\sh " + pathOf(base + ".sh").wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start /bin/sh for: " + command);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (!fs::exists(pathOf(base + ".status"))) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no status after 15 minutes from: " + command);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CommandResult result;
    const Bytes output = readBytes(base + ".out");
    result.output.assign(output.begin(), output.end());
    const Bytes status = readBytes(base + ".status");
    result.exitCode = std::atoi(std::string(status.begin(), status.end()).c_str());
    std::error_code ignored;
    for (const char* suffix : {".sh", ".out", ".status"}) fs::remove(pathOf(base + suffix), ignored);
    return result;
}
#else
CommandResult run(const std::string& command, const std::string& directory)
{
    std::string full = directory.empty() ? command : "cd " + shellQuote(directory) + " && " + command;
    full = "(" + full + ") 2>&1";
    CommandResult result;
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed for " + command);
    std::array<char, 4096> chunk;
    std::size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

CommandResult runOrFail(const std::string& command, const std::string& directory)
{
    CommandResult result = run(command, directory);
    if (result.exitCode != 0)
        ADD_FAILURE() << "command failed (" << result.exitCode << "): " << command << "\n" << result.output;
    return result;
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

bool haveTool(const std::string& program)
{
#if defined(_WIN32)
    if (!underWine()) return false;
#endif
    return run("command -v " + shellQuote(program) + " >/dev/null").exitCode == 0;
}

bool buildReads(unsigned method)
{
    std::istringstream methods(TESSIM_READ_METHODS);
    unsigned known = 0;
    while (methods >> known)
        if (known == method) return true;
    return false;
}

Bytes randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(generator());
    return bytes;
}

Bytes compressibleBytes(std::size_t count, unsigned seed)
{
    static const char* const words[] = {"archive ", "entry ", "stream ", "deflate ", "zip ", "the ",
                                        "data\n", "central ", "directory ", "header ", "4096 ", "crc "};
    std::mt19937 generator(seed);
    Bytes bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const char* word = words[generator() % (sizeof(words) / sizeof(words[0]))];
        for (const char* p = word; *p && bytes.size() < count; ++p) bytes.push_back(static_cast<unsigned char>(*p));
    }
    return bytes;
}

DestructorReports::DestructorReports()
{
    previous = vesk::setDestructorExceptionHandler(
        [this](const char* className, const std::exception& e, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back({className ? className : "", e.what()});
        });
}

DestructorReports::~DestructorReports()
{
    vesk::setDestructorExceptionHandler(previous);
}

std::vector<DestructorReports::Report> DestructorReports::reports() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

} // namespace tessim::test
