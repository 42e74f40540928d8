#include <tools/EntryPatterns.h>

#include <tools/Reporter.h>
#include <tools/ToolError.h>

#include <algorithm>
#include <cstdint>

namespace tessim::tool {

namespace {

// unzip's rules, not fnmatch's: '*' crosses '/' (fnmatch with FNM_PATHNAME would not, and
// without it a leading '.' and '\\' before a '/' are left to the platform), and a '[' without its
// ']' makes the whole pattern match nothing where fnmatch takes it literally. A person who
// types the pattern that works with unzip gets the same entries here. Two places differ on
// purpose: '?' and a set take one character where unzip, built without multibyte support,
// takes one byte of "ü"; and a '-' at the end of a set stands for itself, where unzip's loop
// loses the character before it ("[a-]" matches neither 'a' nor '-' there).

/// The length of the character (UTF-8 sequence) at `i`; 1 for a byte that starts none, so that
/// names that are not UTF-8 are still matched byte by byte.
std::size_t characterLength(std::string_view text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    if (i + length > text.size()) return 1;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return length;
}

/// The code point of the character at `i` of `length` bytes (see characterLength).
std::uint32_t codePoint(std::string_view text, std::size_t i, std::size_t length)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (length) {
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default: return byte(0);
    }
}

/// The end of the set that starts after the '[' at `open` (the index of its ']'), or npos when
/// it has none. An escaped ']' does not end it; as with unzip, the first plain one does, so
/// "[]" is the empty set.
std::size_t setEnd(std::string_view pattern, std::size_t open)
{
    for (std::size_t i = open + 1; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == ']') {
            return i;
        }
    }
    return std::string_view::npos;
}

/// Whether the character `c` is in the set pattern[first, end) (after the negation mark).
bool setHolds(std::string_view pattern, std::size_t first, std::size_t end, std::uint32_t c)
{
    // Each element is a character, an escaped character, or a range "x-y"; a '-' at the start
    // or the end stands for itself.
    std::size_t i = first;
    while (i < end) {
        if (pattern[i] == '\\' && i + 1 < end) ++i;
        const std::size_t length = characterLength(pattern, i);
        const std::uint32_t low = codePoint(pattern, i, length);
        i += length;
        std::uint32_t high = low;
        if (i + 1 < end && pattern[i] == '-') {
            std::size_t at = i + 1;
            if (pattern[at] == '\\' && at + 1 < end) ++at;
            const std::size_t highLength = characterLength(pattern, at);
            high = codePoint(pattern, at, highLength);
            i = at + highLength;
        }
        if (c >= low && c <= high) return true;
    }
    return false;
}

} // namespace

bool hasWildcards(std::string_view pattern)
{
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

bool wildcardMatches(std::string_view pattern, std::string_view name)
{
    // Greedy with one point to return to: since '*' matches anything, '/' included, only the
    // last '*' seen ever needs to take more, so matching takes at most pattern × name steps
    // however many stars a hostile or careless pattern holds.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starPattern = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                starPattern = ++p;
                starName = n;
                continue;
            }
            const std::size_t nameLength = characterLength(name, n);
            if (c == '?') {
                ++p;
                n += nameLength;
                continue;
            }
            if (c == '[') {
                const std::size_t end = setEnd(pattern, p);
                // A set that is not closed matches nothing at all, as with unzip.
                if (end == std::string_view::npos) return false;
                std::size_t first = p + 1;
                const bool negated = first < end && (pattern[first] == '!' || pattern[first] == '^');
                if (negated) ++first;
                if (setHolds(pattern, first, end, codePoint(name, n, nameLength)) != negated) {
                    p = end + 1;
                    n += nameLength;
                    continue;
                }
            } else {
                std::size_t literal = p;
                if (c == '\\' && p + 1 < pattern.size()) ++literal;
                const std::size_t length = characterLength(pattern, literal);
                if (name.compare(n, length, pattern.substr(literal, length)) == 0 && length == nameLength) {
                    p = literal + length;
                    n += length;
                    continue;
                }
            }
        }
        if (starPattern == std::string_view::npos) return false;
        p = starPattern;
        starName += characterLength(name, starName);
        n = starName;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool patternSelects(std::string_view pattern, std::string_view name, bool isDirectory)
{
    if (hasWildcards(pattern) || pattern.find('\\') != std::string_view::npos) {
        // As unzip matches: the whole name, a directory's with the '/' it is stored with, so
        // that "*/" selects directories. What lies below a match is not selected by it: "*.d"
        // is not meant to take every file in a directory "x.d".
        if (pattern == name || wildcardMatches(pattern, name)) return true;
        return isDirectory && wildcardMatches(pattern, std::string(name) + "/");
    }
    // A name as the listing shows it: that entry, or everything below it when it names a
    // directory, which unzip would only create empty.
    while (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
    if (pattern == name) return true;
    return name.size() > pattern.size() && name.compare(0, pattern.size(), pattern) == 0 && name[pattern.size()] == '/';
}

CEntrySelection::CEntrySelection(std::vector<std::string> includePatterns, std::vector<std::string> excludePatterns)
    : patterns(std::move(includePatterns)), exclusions(std::move(excludePatterns)), used(patterns.size(), false)
{
}

bool CEntrySelection::excludes(std::string_view name, bool isDirectory) const
{
    return std::any_of(exclusions.begin(), exclusions.end(), [name, isDirectory](const std::string& exclusion) {
        return patternSelects(exclusion, name, isDirectory);
    });
}

bool CEntrySelection::selects(std::string_view name, bool isDirectory)
{
    if (excludes(name, isDirectory)) return false;
    if (patterns.empty()) return true;
    bool selected = false;
    // Every argument is tried, not only up to the first that selects: each one that selects
    // something must count as used, or overlapping arguments would be reported as unmatched.
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (patternSelects(patterns[i], name, isDirectory)) {
            used[i] = true;
            selected = true;
        }
    }
    return selected;
}

std::vector<std::string> CEntrySelection::unmatched() const
{
    std::vector<std::string> result;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (!used[i]) result.push_back(patterns[i]);
    return result;
}

void reportUnmatched(const CEntrySelection& selection, CReporter& reporter, const std::string& archive)
{
    for (const std::string& pattern : selection.unmatched()) {
        if (hasWildcards(pattern))
            reporter.fail("no entry matches " + quoted(pattern) + " in " + quoted(archive));
        else
            reporter.fail("no entry " + quoted(pattern) + " in " + quoted(archive));
    }
}

} // namespace tessim::tool
