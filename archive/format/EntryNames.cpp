#include "EntryNames_p.h"

#include <wx/strconv.h>

#include <exception>
#include <mutex>

namespace tessim::detail::format {

using vesk::CURI;
using vesk::String;

String decodeEntryName(const char* storedName)
{
    if (*storedName == '\0') return String();
    String utf8(storedName);
    // An empty result from a non-empty name means the bytes are not UTF-8.
    if (!utf8.isEmpty()) return utf8;
    // wxWidgets' code-page converters share state between threads (its font mapper); readers
    // on several threads decode their names at once.
    static std::mutex conversion;
    const std::lock_guard<std::mutex> lock(conversion);
    return String(wxString(storedName, wxCSConv(wxFONTENCODING_CP437)));
}

namespace {

/// Whether cleaning leaves `text` exactly as it is: no backslash or colon anywhere, no empty,
/// "." or ".." segment (so no leading or trailing slash either), and no blank or control
/// character at either end, where trimming would remove it. Almost every name that a tool
/// writes is such a name, and for it the cleaned URI needs none of the replacing, cutting,
/// trimming and normalising below, which would otherwise cost more than minizip's reading of
/// the entry's record.
template <class Text, class Code>
bool isAlreadyCleanText(const Text& text, Code code)
{
    if (text.empty()) return false;
    const auto printableASCII = [code](auto c) { return code(c) > 0x20 && code(c) < 0x7F; };
    if (!printableASCII(*text.begin()) || !printableASCII(*(text.end() - 1))) return false;
    std::size_t segmentLength = 0;
    std::size_t dots = 0;
    for (auto it = text.begin();; ++it) {
        const bool atEnd = it == text.end();
        if (atEnd || code(*it) == '/') {
            if (segmentLength == 0 || (segmentLength == dots && dots <= 2)) return false;
            if (atEnd) return true;
            segmentLength = 0;
            dots = 0;
            continue;
        }
        const auto c = code(*it);
        if (c == '\\' || c == ':') return false;
        ++segmentLength;
        if (c == '.') ++dots;
    }
}

bool isAlreadyClean(const wxString& text)
{
    return isAlreadyCleanText(text, [](wxUniChar c) { return c.GetValue(); });
}

} // namespace

bool isCleanASCIIName(std::string_view storedName) noexcept
{
    // The same test as isAlreadyCleanText's, written for bytes: it runs once per entry of a
    // listing, where the general form costs more than the rest of the entry's work.
    if (storedName.empty()) return false;
    const auto code = [](char c) { return static_cast<unsigned char>(c); };
    const auto printableASCII = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
    if (!printableASCII(code(storedName.front())) || !printableASCII(code(storedName.back()))) return false;
    const auto isDotSegment = [&storedName](std::size_t begin, std::size_t end) {
        const std::size_t length = end - begin;
        return length == 0 || (length <= 2 && storedName[begin] == '.' && storedName[end - 1] == '.');
    };
    std::size_t segmentStart = 0;
    for (std::size_t i = 0; i < storedName.size(); ++i) {
        const unsigned char c = code(storedName[i]);
        if (c != '/' && c != '\\' && c != ':' && c < 0x80) continue;
        if (c != '/') return false;
        if (isDotSegment(segmentStart, i)) return false;
        segmentStart = i + 1;
    }
    return !isDotSegment(segmentStart, storedName.size());
}

CURI entryNameToURI(const String& name)
{
    if (isAlreadyClean(name.wx()))
        return CURI(String(), name, nullptr, nullptr, nullptr, -1, nullptr, nullptr);
    wxString text = name.wx();
    text.Replace(wxT("\\"), wxT("/"));
    // One cut for each run of slashes: removing them one character at a time costs quadratic
    // time on a hostile name of 65 535 slashes.
    const size_t first = text.find_first_not_of(wxT('/'));
    if (first == wxString::npos) {
        text.clear();
    } else {
        const size_t last = text.find_last_not_of(wxT('/'));
        text = text.Mid(first, last - first + 1);
    }
    text.Replace(wxT(":"), wxT(""));
    String cleaned = String(text).trim();
    if (cleaned.isEmpty()) cleaned = String("_");
    const CURI relative(String(), cleaned, nullptr, nullptr, nullptr, -1, nullptr, nullptr);
    CURI normalized = relative.toNormalized();
    // Names such as "./" (which bsdtar writes for the archive's root), "." or "a/.." normalise
    // to nothing; an empty relative URI would mean "not positioned" while the reader is at the
    // entry.
    if (normalized.getPath().isEmpty())
        return CURI(String(), String("_"), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
    return normalized;
}

int compareEntryNames(const char* a, const char* b)
{
    try {
        const String pathA = entryNameToURI(decodeEntryName(a)).getPath();
        const String pathB = entryNameToURI(decodeEntryName(b)).getPath();
        if (pathA == pathB) return 0;
        return String::compare(pathA, pathB) < 0 ? -1 : 1;
    } catch (const std::exception&) {
        const auto* x = reinterpret_cast<const unsigned char*>(a);
        const auto* y = reinterpret_cast<const unsigned char*>(b);
        while (*x != 0 && *x == *y) {
            ++x;
            ++y;
        }
        if (*x == *y) return 0;
        return *x < *y ? -1 : 1;
    }
}

} // namespace tessim::detail::format
