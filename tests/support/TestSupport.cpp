/*
 * Provides the tests' shared helpers for scratch directories, whole-file input and output, shell
 * commands, reproducible test data and recording exceptions reported by destructors. File and
 * process helpers throw std::runtime_error when the set-up itself fails, while a command's own
 * failure is returned in its CommandResult. runOrFail and haveTool build on run, which passes its
 * text to a shell, so arguments taken from data need shellQuote first. TempDir and
 * DestructorReports tie their effect to the object's lifetime and undo it in the destructor.
 */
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
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace tessim::test {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tessim-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer;
    // afterwards pattern holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    root = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // filesystem_error out of a destructor.
    fs::remove_all(root, ignored);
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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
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

CommandResult run(const std::string& command, const std::string& directory)
{
    std::string full = directory.empty() ? command : "cd " + shellQuote(directory) + " && " + command;
    // The parentheses make the redirection cover the whole command line; without them, "a; b"
    // would redirect the standard error of b alone.
    full = "(" + full + ") 2>&1";
    CommandResult result;
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed for " + command);
    std::array<char, 4096> chunk;
    std::size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
    // The loop above has read to the end of the output, so the child can't be blocked on a full
    // pipe while pclose waits for it. A shell that did not exit normally, for instance one killed
    // by a signal, gives -1.
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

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
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens a new string: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

bool haveTool(const std::string& program)
{
    return run("command -v " + shellQuote(program) + " >/dev/null").exitCode == 0;
}

bool buildReads(unsigned method)
{
    // The macro expands to a string of method numbers separated by white space; extraction stops
    // at its end or at the first thing that is not a number.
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
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
    // platform. The cast keeps the low 8 bits of each number.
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
        // The size test in this loop cuts the last word, so the result has exactly count bytes:
        // for 10, a first word "archive " gives 8 and the next word gives 2.
        for (const char* p = word; *p && bytes.size() < count; ++p) bytes.push_back(static_cast<unsigned char>(*p));
    }
    return bytes;
}

DestructorReports::DestructorReports()
{
    // The handler captures this, so it must not stay installed beyond the object's life; the
    // destructor puts the previous one back. Nested objects have to end in reverse order of
    // creation, or a handler of a dead object is reinstalled.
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
