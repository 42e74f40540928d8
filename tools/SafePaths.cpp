/*
 * Judges entry names and link targets by their text alone, without looking at the disk. The checks
 * return the reason for a refusal, or an empty string when they find none. storedNameEscape()
 * looks at a name as the archive holds it and again as the reader will understand it, while
 * checkEntryPath() takes a path separated by '/' and splits it into the segments to create. Only
 * CExtractedNames keeps state: the names it has accepted so far, against which later ones are
 * compared.
 */
#include <tools/SafePaths.h>

#include <algorithm>

#include <tools/ToolError.h>

#include <framework/String.h>

#include <wx/string.h>

#include <cctype>
#include <utility>

namespace tessim::tool {

namespace {

/// Whether '/'-separated `text` has a ".." segment.
bool climbsWithDots(const std::string& text)
{
    std::size_t start = 0;
    for (;;) {
        // Whole segments are compared, so "a/../b" climbs but "a/..b" does not.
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
    // A name of nothing but slashes has no first character to keep, and substr() would throw for
    // that position.
    if (first == std::string::npos) return std::string();
    return name.substr(first, name.find_last_not_of('/') - first + 1);
}

} // namespace

// Colons go before the trimming, so that a blank behind a leading colon is removed too: ": a"
// becomes "a". Slashes at the ends are stripped before both steps, so one that stood behind a
// colon stays.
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
    // Compared with the plain form rather than the stored name, so that separators alone do not
    // count as a change: "a\b/" gives false, "a:b" gives true.
    return nameAsTheReaderReadsIt(storedName) != withPlainSeparators(storedName);
}

std::string storedNameEscape(const std::string& storedName)
{
    // Tested on the stored name, because the form the reader sees has lost its leading slashes and
    // would no longer look absolute.
    if (!storedName.empty() && (storedName.front() == '/' || storedName.front() == '\\'))
        return "the entry name is an absolute path";
    if (storedName.size() >= 2 && std::isalpha(static_cast<unsigned char>(storedName[0])) &&
        storedName[1] == ':')
        return "the entry name starts with a drive letter";
    std::size_t start = 0;
    for (;;) {
        // Either separator ends a segment here, so "a\..\b" is refused like "a/../b".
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

// `depth` is how many ".." the target may begin with. For depth 2, "../../x" is accepted and
// "../../../x" is refused. A ".." after a name is refused whatever the depth: if that name is
// itself a symbolic link, ".." leads to the parent of where it points, which the text cannot tell.
std::string symbolicLinkRefusal(std::size_t depth, const std::string& target)
{
    if (target.empty()) return "the link's target is empty";
    if (target.size() > 4095) return "the link's target is longer than a path may be";
    if (target.find('\0') != std::string::npos) return "the link's target holds a NUL character";
    // Any character before the colon counts here, not just a letter, so "1:x" is refused as well.
    if (target.front() == '/' || target.front() == '\\' || (target.size() >= 2 && target[1] == ':'))
        return "the link's target is absolute";
    if (target.find('\\') != std::string::npos) return "the link's target holds a backslash";
    bool descending = false;
    std::size_t climbs = 0;
    for (std::size_t start = 0; start <= target.size();) {
        // Without a further slash the segment ends at the end of the text; `start` then lies one
        // past the size, which ends the loop.
        const std::size_t slash = std::min(target.find('/', start), target.size());
        const std::string segment = target.substr(start, slash - start);
        start = slash + 1;
        // These segments stay in the same directory, so they neither use up depth nor count as a
        // name: "..//./x" climbs once.
        if (segment.empty() || segment == ".") continue;
        if (segment != "..") {
            descending = true;
            continue;
        }
        if (descending) return "the link's target climbs back with \"..\" after a name";
        // Counted before comparing, so at depth 0 the first ".." is already refused.
        if (++climbs > depth) return "the link's target leads out of the target directory";
    }
    return std::string();
}

bool isDirectoryName(const std::string& storedName)
{
    return !storedName.empty() && (storedName.back() == '/' || storedName.back() == '\\');
}

namespace {

// Only `text` is folded, so `upper` must be given in capitals. Both must end together: neither
// "CO" nor "CONX" equals "CON".
bool equalsIgnoringASCIICase(const std::string& text, const char* upper)
{
    std::size_t i = 0;
    for (; i < text.size() && upper[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
    return i == text.size() && upper[i] == '\0';
}

/// True for a name that Windows opens as a device whatever the directory: CON, PRN, AUX, NUL,
/// COM0 to COM9 and LPT0 to LPT9 (also with a superscript digit), CONIN$ and CONOUT$, in any
/// case, and followed by any extension ("nul.txt", "COM1.tar.gz") or by spaces.
bool isWindowsDeviceName(const std::string& segment)
{
    // Cut at the first dot and only then freed of spaces, so that "nul .txt" is recognized too.
    std::string base = segment.substr(0, segment.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equalsIgnoringASCIICase(base, device)) return true;
    if (base.size() < 4) return false;
    const std::string port = base.substr(0, 3);
    if (!equalsIgnoringASCIICase(port, "COM") && !equalsIgnoringASCIICase(port, "LPT")) return false;
    // What follows the three letters must be a single digit, so "COM1" is a device and "COM10" is
    // not.
    const std::string number = base.substr(3);
    // ¹ ² ³ in UTF-8.
    return (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0])))
        || number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

/// Why Windows would not write `segment` as the file of that name; empty when it would.
std::string windowsRefusal(const std::string& segment)
{
    if (segment.find(':') != std::string::npos)
        return "the entry name contains ':', which names an alternate data stream on Windows";
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative and pass
    // for control characters.
    for (const char c : segment)
        if ((static_cast<unsigned char>(c) < 0x20) || std::string("<>\"|?*").find(c) != std::string::npos)
            return "the entry name contains " + quoted(std::string(1, c)) + ", which Windows does not take in a file name";
    // back() needs a segment that is not empty; checkEntryPath() has refused empty ones before it
    // calls this.
    if (segment.back() == '.' || segment.back() == ' ')
        return "the entry name has a segment ending in a dot or a space, which Windows drops";
    if (isWindowsDeviceName(segment)) return "the entry name '" + segment + "' is a device on Windows";
    return std::string();
}

} // namespace

// Gives the key under which names differing only in case meet: "README.txt" becomes "readme.txt".
// Text beyond ASCII goes through wxString, since a letter of several bytes cannot be lowered byte
// by byte.
std::string caseFolded(const std::string& path)
{
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return std::string(wxString::FromUTF8(path.c_str()).Lower().ToUTF8().data());
    std::string folded = path;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

std::string CExtractedNames::caseClash(const std::string& path)
{
    // emplace() leaves an existing entry alone, so the first spelling stays the one compared with.
    // After "A.txt", "a.txt" is a clash and is not recorded, while "A.txt" again is none.
    const auto [place, inserted] = accepted.emplace(caseFolded(path), path);
    if (inserted || place->second == path) return std::string();
    return "the name differs only in case from " + quoted(place->second) +
           ", extracted before, and the target directory takes the two for one file";
}

// On success `refusal` is empty and `segments` holds the parts in order: "a/b.txt" gives "a" and
// "b.txt". On refusal `segments` is empty, so no half-checked path is handed back.
EntryPathCheck checkEntryPath(const std::string& path, NameRules rules)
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
    // Functions that take C strings would end the name at this byte and so use another name than
    // the one checked.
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
        // A slash at the end leaves an empty last segment, so "dir/" is refused like "a//b"; a
        // directory's name has to come without it.
        if (segment.empty() || segment == ".") {
            check.refusal = "the entry name has an empty or '.' segment";
            check.segments.clear();
            return check;
        }
        // These names are ordinary ones elsewhere, so they are refused only when the caller asks
        // for the Windows rules.
        if (rules == NameRules::Windows) {
            check.refusal = windowsRefusal(segment);
            if (!check.refusal.empty()) {
                check.segments.clear();
                return check;
            }
        }
        check.segments.push_back(std::move(segment));
        if (slash == std::string::npos) break;
        position = slash + 1;
    }
    return check;
}

} // namespace tessim::tool
