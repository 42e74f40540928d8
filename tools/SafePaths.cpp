#include <tools/SafePaths.h>

#include <algorithm>

#include <tools/ToolError.h>

#include <framework/String.h>

#include <cctype>
#include <utility>

namespace tessim::tool {

namespace {

/// Whether '/'-separated `text` has a ".." segment.
bool climbsWithDots(const std::string& text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('/', start);
        if (text.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

/// `name` with '/' for '\\' and without the slashes at either end: how it reads when only its
/// separators are taken as they are meant.
std::string withPlainSeparators(std::string name)
{
    for (char& c : name)
        if (c == '\\') c = '/';
    const std::size_t first = name.find_first_not_of('/');
    if (first == std::string::npos) return std::string();
    return name.substr(first, name.find_last_not_of('/') - first + 1);
}

} // namespace

std::string nameAsTheReaderReadsIt(const std::string& storedName)
{
    std::string text = withPlainSeparators(storedName);
    std::string withoutColons;
    for (char c : text)
        if (c != ':') withoutColons += c;
    // The framework's own trimming, which is the reader's: what counts as a blank is its call.
    return vesk::String(withoutColons).trim().toUTF8();
}

bool readerChangesCharacters(const std::string& storedName)
{
    return nameAsTheReaderReadsIt(storedName) != withPlainSeparators(storedName);
}

std::string storedNameEscape(const std::string& storedName)
{
    if (!storedName.empty() && (storedName.front() == '/' || storedName.front() == '\\'))
        return "the entry name is an absolute path";
    if (storedName.size() >= 2 && std::isalpha(static_cast<unsigned char>(storedName[0])) &&
        storedName[1] == ':')
        return "the entry name starts with a drive letter";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = storedName.find_first_of("/\\", start);
        if (storedName.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return "the entry name climbs out of the target directory with '..'";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The reader removes colons and the blanks at either end, and then ".." segments above the
    // top: " ../evil" and ".:./..:/evil" would be written as "evil". Refused like "../evil",
    // since the archive meant them to climb out just as much.
    const std::string asRead = nameAsTheReaderReadsIt(storedName);
    if (climbsWithDots(asRead))
        return "the entry name, read as " + quoted(asRead) +
               ", climbs out of the target directory with '..'";
    return std::string();
}

std::string symbolicLinkRefusal(std::size_t depth, const std::string& target)
{
    if (target.empty()) return "the link's target is empty";
    if (target.size() > 4095) return "the link's target is longer than a path may be";
    if (target.find('\0') != std::string::npos) return "the link's target holds a NUL character";
    if (target.front() == '/' || target.front() == '\\' || (target.size() >= 2 && target[1] == ':'))
        return "the link's target is absolute";
    if (target.find('\\') != std::string::npos) return "the link's target holds a backslash";
    bool descending = false;
    std::size_t climbs = 0;
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        const std::string segment = target.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment != "..") {
            descending = true;
            continue;
        }
        if (descending) return "the link's target climbs back with \"..\" after a name";
        if (++climbs > depth) return "the link's target leads out of the target directory";
    }
    return std::string();
}

bool isDirectoryName(const std::string& storedName)
{
    return !storedName.empty() && (storedName.back() == '/' || storedName.back() == '\\');
}

EntryPathCheck checkEntryPath(const std::string& path)
{
    EntryPathCheck check;
    if (path.empty()) {
        check.refusal = "the entry has an empty name";
        return check;
    }
    if (path.front() == '/') {
        check.refusal = "the entry name is an absolute path";
        return check;
    }
    if (path.find('\\') != std::string::npos) {
        check.refusal = "the entry name contains a backslash";
        return check;
    }
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        check.refusal = "the entry name starts with a drive letter";
        return check;
    }
    if (path.find('\0') != std::string::npos) {
        check.refusal = "the entry name contains a zero byte";
        return check;
    }
    std::size_t position = 0;
    for (;;) {
        const std::size_t slash = path.find('/', position);
        std::string segment = path.substr(position, slash == std::string::npos ? std::string::npos
                                                                               : slash - position);
        if (segment == "..") {
            check.refusal = "the entry name climbs out of the target directory with '..'";
            check.segments.clear();
            return check;
        }
        if (segment.empty() || segment == ".") {
            check.refusal = "the entry name has an empty or '.' segment";
            check.segments.clear();
            return check;
        }
        check.segments.push_back(std::move(segment));
        if (slash == std::string::npos) break;
        position = slash + 1;
    }
    return check;
}

} // namespace tessim::tool
