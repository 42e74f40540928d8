/*
 * Parses, builds, normalises and writes URIs, holding the components as decoded text and encoding
 * them only on output. Parsing maps non-ASCII characters to percent-encoding, checks the syntax of
 * the whole text and only then splits it and decodes the parts. toString runs the other way and
 * encodes with a set of allowed characters per component, looked up in one shared table. For user,
 * password, host, query and fragment, absent and empty are different states; port −1 means none.
 * Appending with operator<< ends in the component constructor, so the checks made there apply to
 * its result too.
 */
#include <framework/URI.h>

#include <framework/Errors.h>
#include <framework/URISyntax_p.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

namespace vesk {

namespace {

// --- Character classes of RFC 3986 ------------------------------------------------------------

enum : unsigned char {
    // Each class has its own bit, so a set of allowed characters is an OR of classes and a single
    // AND tests a byte against it.
    Unreserved = 1, // ALPHA DIGIT - . _ ~
    SubDelim = 2,   // ! $ & ' ( ) * + , ; =
    Colon = 4,
    At = 8,
    Slash = 16,
    Question = 32,
};

// Bytes without a class, among them "%", the space and all from 0x80 up, belong to no allowed set,
// so appendEncoded always escapes them.
struct CharTable {
    unsigned char classes[256] = {};

    CharTable()
    {
        for (int c = 'a'; c <= 'z'; ++c) classes[c] |= Unreserved;
        for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= Unreserved;
        for (int c = '0'; c <= '9'; ++c) classes[c] |= Unreserved;
        for (unsigned char c : std::string("-._~")) classes[c] |= Unreserved;
        for (unsigned char c : std::string("!$&'()*+,;=")) classes[c] |= SubDelim;
        classes[static_cast<unsigned char>(':')] |= Colon;
        classes[static_cast<unsigned char>('@')] |= At;
        classes[static_cast<unsigned char>('/')] |= Slash;
        classes[static_cast<unsigned char>('?')] |= Question;
    }
};

const CharTable& charTable()
{
    // Built once on first use, even with several threads, so a URI written during static
    // initialisation elsewhere still finds a filled table.
    static const CharTable table;
    return table;
}

// What each component may hold unencoded.
constexpr unsigned char PathChars = Unreserved | SubDelim | Colon | At; // pchar; "/" separates
constexpr unsigned char FirstRelativeSegmentChars = Unreserved | SubDelim | At; // no ":"
// Serves the fragment as well. "#" is not in the set, so one inside a query is written as "%23"
// and does not start a fragment.
constexpr unsigned char QueryChars = PathChars | Slash | Question;
// No ":" here, because parsing ends the user at the first one before "@".
constexpr unsigned char UserChars = Unreserved | SubDelim;
// Colons after the first belong to the password, so they may stay unencoded.
constexpr unsigned char PasswordChars = Unreserved | SubDelim | Colon;
// No ":" here either: outside brackets it starts the port.
constexpr unsigned char HostChars = Unreserved | SubDelim;

const char HexDigits[] = "0123456789ABCDEF";

// The high half of the byte comes first: 0x2F gives the digits 2 and 15, hence "%2F".
void appendPercentEncoded(std::string& out, unsigned char byte)
{
    out += '%';
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 15];
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. The input
// must be decoded text: an escape already in it, such as "%41", would come out as "%2541".
void appendEncoded(std::string& out, const char* first, const char* last, unsigned char allowed)
{
    const CharTable& table = charTable();
    for (const char* p = first; p != last; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (table.classes[byte] & allowed)
            out += static_cast<char>(byte);
        else
            appendPercentEncoded(out, byte);
    }
}

void appendEncoded(std::string& out, const std::string& text, unsigned char allowed)
{
    appendEncoded(out, text.data(), text.data() + text.size(), allowed);
}

/// Writes a decoded path: "/" stays a separator, everything else is encoded as a segment needs.
/// Without an authority a path may not start with "//" (it would read as one), so the second
/// slash is encoded; without a scheme either, a ":" in the first segment would read as the end
/// of a scheme, so it is encoded too.
void appendEncodedPath(std::string& out, const std::string& path, bool hasScheme, bool hasAuthority)
{
    const char* p = path.data();
    const char* end = p + path.size();
    if (hasAuthority && p != end && *p != '/') out += '/';
    if (!hasAuthority && path.size() >= 2 && p[0] == '/' && p[1] == '/') {
        // "//a" becomes "/%2Fa", which parses back to the path "//a" because the second character
        // is no longer a slash.
        out += "/%2F";
        p += 2;
    }
    // "a:b/c:d" is written as "a%3Ab/c:d": only the first segment is restricted. For "/a:b" that
    // segment is empty, so the colon stays.
    if (!hasScheme && !hasAuthority) {
        const char* firstSegmentEnd = static_cast<const char*>(std::memchr(p, '/', end - p));
        if (firstSegmentEnd == nullptr) firstSegmentEnd = end;
        appendEncoded(out, p, firstSegmentEnd, FirstRelativeSegmentChars);
        p = firstSegmentEnd;
    }
    const char* segment = p;
    for (; p != end; ++p) {
        if (*p == '/') {
            appendEncoded(out, segment, p, PathChars);
            out += '/';
            segment = p + 1;
        }
    }
    // The loop writes a segment only on meeting the "/" after it, so the last one is left for
    // here; it is empty when the path ends in "/".
    appendEncoded(out, segment, end, PathChars);
}

/// True when `host` is an IPv6 address written without its brackets.
bool isBareIPv6Address(const wxString& host)
{
    // A host without ":" cannot be IPv6, which spares ordinary names the conversion. A leading "["
    // means the brackets are there already and must not be doubled.
    if (host.find(':') == wxString::npos || host.StartsWith(L"[")) return false;
    const std::string text(host.ToUTF8().data());
    return detail::isIPv6Address(text.data(), text.data() + text.size());
}

void appendHost(std::string& out, const std::string& host, bool encoded)
{
    // IP literals keep their brackets and are never encoded.
    if (!encoded || (host.size() >= 2 && host.front() == '[' && host.back() == ']'))
        out += host;
    else
        appendEncoded(out, host, HostChars);
}

// --- Errors -----------------------------------------------------------------------------------

[[noreturn]] void throwMalformed(const String& text, const std::string& problem)
{
    throw CInvalidArgError("CURI", String("malformed URI: " + problem), CProps().add("text", text));
}

[[noreturn]] void throwInvalidComponent(const char* problem, const char* name, const String& value)
{
    throw CInvalidArgError("CURI", String(problem), CProps().add(name, value));
}

// --- Parsing helpers --------------------------------------------------------------------------

/// Text that carries non-ASCII characters (an IRI) is mapped to a URI by percent-encoding their
/// UTF-8 bytes, as RFC 3987 does.
std::string toURIBytes(const std::string& utf8)
{
    // ASCII passes unchanged, "%" included, so existing escapes survive. "é" (C3 A9) becomes
    // "%C3%A9": three characters per byte, the ratio that originalOffset counts with.
    std::string out;
    out.reserve(utf8.size() + 16);
    for (char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            appendPercentEncoded(out, byte);
        else
            out += c;
    }
    return out;
}

/// The offset in the caller's UTF-8 text of `mappedOffset` in the text that toURIBytes made.
std::size_t originalOffset(const std::string& utf8, std::size_t mappedOffset)
{
    // For "é b" the space is at 6 in the mapped text. The two bytes of "é" bring the count to 3
    // and then 6, so the result is byte offset 2.
    std::size_t mapped = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (mapped >= mappedOffset) return i;
        mapped += static_cast<unsigned char>(utf8[i]) >= 0x80 ? 3 : 1;
    }
    return utf8.size();
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string describeSyntaxError(const std::string& original, const std::string& mapped,
                                std::size_t errorOffset)
{
    const char* begin = mapped.data();
    const char* end = begin + mapped.size();
    const char* errorPosition = begin + errorOffset;
    // The check stops on the character after "%" that is not a hex digit (or on the end).
    for (std::size_t back = 1; back <= 2 && back <= errorOffset; ++back) {
        // For "a%4g" the check stops at offset 3. One step back is the hex digit "4", two back is
        // "%", so offset 1 is reported. After a complete escape, as in "%41" and a space, both
        // steps find digits and the character itself is blamed.
        const char c = begin[errorOffset - back];
        if (c == '%')
            return "invalid percent-encoding at offset "
                + std::to_string(originalOffset(original, errorOffset - back));
        if (!isHexDigit(c)) break;
    }
    // Must come before the character is read: at the end that would be the string's terminator,
    // reported as an invalid 0x00.
    if (errorPosition == end) return "unexpected end of text";
    const std::size_t offset = originalOffset(original, static_cast<std::size_t>(errorPosition - begin));
    const unsigned char c = static_cast<unsigned char>(*errorPosition);
    std::string problem;
    // Only visible ASCII is quoted as it is; control characters are given in hex, so they cannot
    // garble the message.
    if (c > 0x20 && c < 0x7F) {
        problem = "invalid character '";
        problem += static_cast<char>(c);
        problem += "'";
    } else if (c == ' ') {
        problem = "invalid character ' ' (space)";
    } else {
        problem = "invalid character 0x";
        problem += HexDigits[c >> 4];
        problem += HexDigits[c & 15];
    }
    return problem + " at offset " + std::to_string(offset);
}

/// The decoded text of one component; the decoded bytes must be UTF-8.
String decodeRange(const char* first, const char* afterLast, const String& text,
                   const char* component)
{
    // An empty range gives empty text, not an absent component. Absence is expressed by the caller
    // not calling this at all.
    if (first == nullptr || first == afterLast) return String();
    const std::size_t size = static_cast<std::size_t>(afterLast - first);
    // The constructor passes pure ASCII by now, so a range without "%" is valid UTF-8 and needs no
    // failure check.
    if (std::memchr(first, '%', size) == nullptr) return String::fromUTF8(first, size);
    const std::string bytes = detail::percentDecoded(first, afterLast);
    String decoded = String::fromUTF8(bytes.data(), bytes.size());
    // fromUTF8 signals invalid bytes only by an empty result, so empty text from a non-empty range
    // means failure: "%FF" throws here.
    if (decoded.isEmpty() && !bytes.empty())
        throwMalformed(text, std::string("the percent-encoded ") + component + " is not UTF-8");
    return decoded;
}

// --- Normalisation helpers --------------------------------------------------------------------

bool hasUpperASCII(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

String lowerASCII(const String& text)
{
    // Changes A to Z only, whatever the locale: "G" is 71 − 65 + 97 = 103, which is "g". Other
    // letters, such as "É", stay as they are.
    wxString lowered(text.wx());
    for (wxString::iterator it = lowered.begin(); it != lowered.end(); ++it) {
        const wxUniChar c = *it;
        if (c >= 'A' && c <= 'Z') *it = wxUniChar(static_cast<char>(c.GetValue() - 'A' + 'a'));
    }
    return String(lowered);
}

/// True when a segment of `path` is "." or "..".
bool hasDotSegment(const wxString& path)
{
    if (path.find('.') == wxString::npos) return false;
    std::size_t segmentLength = 0;
    std::size_t dots = 0;
    for (wxString::const_iterator it = path.begin();; ++it) {
        const bool atEnd = it == path.end();
        if (atEnd || *it == '/') {
            // In "a/../b" the middle segment has length 2 and 2 dots, so it matches; "..." has 3
            // dots and ".a" has fewer dots than characters. The test for 0 keeps the empty segment
            // of "a//b" from matching.
            if (segmentLength != 0 && segmentLength == dots && dots <= 2) return true;
            if (atEnd) return false;
            segmentLength = 0;
            dots = 0;
        } else {
            ++segmentLength;
            if (*it == '.') ++dots;
        }
    }
}

/// Removes "." and ".." segments. An absolute path stops at its root, as RFC 3986 does; a
/// relative one stops at its start, so that it never names something outside of what it is
/// relative to. `keepRelative` keeps a relative result from starting with "/" (which would make
/// it absolute) by prefixing "./".
wxString removeDotSegments(const wxString& path, bool keepRelative)
{
    const std::wstring text = path.ToStdWstring();
    const bool absolute = !text.empty() && text[0] == L'/';
    // Used as a stack: "/a/b/../c" pushes "a" and "b", drops "b" at "..", then pushes "c", giving
    // "/a/c". A ".." on an empty stack is dropped, which is what stops the climb at the root or
    // start.
    std::vector<std::wstring> kept;
    bool trailingSlash = false;
    std::size_t start = absolute ? 1 : 0;
    while (true) {
        std::size_t slash = text.find(L'/', start);
        const bool last = slash == std::wstring::npos;
        if (last) slash = text.size();
        const std::wstring segment = text.substr(start, slash - start);
        if (segment == L".") {
            trailingSlash = last;
        } else if (segment == L"..") {
            if (!kept.empty()) kept.pop_back();
            // A dot segment at the very end leaves a directory, so "/a/b/.." gives "/a/" and not
            // "/a".
            trailingSlash = last;
        } else {
            // Empty segments are kept too. They preserve double slashes and a final one: "a/" is
            // held as "a" and "", which join back to "a/".
            kept.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        start = slash + 1;
    }
    std::wstring result;
    // In the relative case "a/..//b" keeps "" and "b", which alone would join to "/b"; the prefix
    // makes it ".//b".
    if (absolute) result += L'/';
    else if (keepRelative && !kept.empty() && kept.front().empty()) result += L"./";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != 0) result += L'/';
        result += kept[i];
    }
    // With nothing kept, an absolute path already has its root slash, and a relative one such as
    // "a/.." must stay empty rather than become "/".
    if (trailingSlash && !kept.empty()) result += L'/';
    return wxString(result);
}

bool isValidScheme(const wxString& scheme)
{
    // Only a letter may come first: "a9" passes, "9a" does not. Empty text passes as well, so the
    // caller tests for it separately.
    bool first = true;
    for (wxString::const_iterator it = scheme.begin(); it != scheme.end(); ++it) {
        const wxUniChar c = *it;
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (!first && other))) return false;
        first = false;
    }
    return true;
}

std::optional<String> optionalOf(TConstOptRef<String> value)
{
    // Copies the value, so the referenced object has to live only until the constructor returns.
    if (!value) return std::nullopt;
    return *value;
}

} // namespace

// --- CURI -------------------------------------------------------------------------------------

CURI::CURI(const String& text)
{
    const std::string original = text.toUTF8();
    bool ascii = true;
    for (char c : original) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // For ASCII text both strings are equal, so the offsets in error messages need no translation.
    const std::string bytes = ascii ? original : toURIBytes(original);
    // Text with a zero character would be cut short by a C API that reads up to it.
    if (bytes.size() != std::strlen(bytes.c_str()))
        throwMalformed(text, "invalid character 0x00 at offset "
                             + std::to_string(originalOffset(original, std::strlen(bytes.c_str()))));

    // Has to precede the splitting, which relies on it: the port loop, for one, subtracts '0'
    // without testing for a digit.
    const std::size_t errorOffset = detail::findSyntaxError(bytes);
    if (errorOffset != detail::NoSyntaxError)
        throwMalformed(text, describeSyntaxError(original, bytes, errorOffset));

    // The syntax is right; the components are then split as RFC 3986 (appendix B) does.
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* p = begin;
    const char* schemeColon = static_cast<const char*>(std::memchr(begin, ':', bytes.size()));
    static constexpr char beforeScheme[] = {'/', '?', '#'}; // none of them may come before its ':'
    // A search that returns schemeColon found no stop character before the colon. In "a/b:c" it
    // finds the slash first, so the text has no scheme and the colon belongs to the path.
    if (schemeColon && schemeColon != begin
        && std::find_first_of(begin, schemeColon, std::begin(beforeScheme), std::end(beforeScheme)) == schemeColon) {
        scheme = String::fromUTF8(begin, static_cast<std::size_t>(schemeColon - begin));
        p = schemeColon + 1;
    }
    // strchr also matches the terminator of `stops`, so a zero byte would end the scan early; such
    // text has been refused above.
    auto findAny = [end](const char* from, const char* stops) {
        while (from != end && std::strchr(stops, *from) == nullptr) ++from;
        return from;
    };
    if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
        const char* authority = p + 2;
        const char* authorityEnd = findAny(authority, "/?#");
        const char* at = static_cast<const char*>(
            std::memchr(authority, '@', static_cast<std::size_t>(authorityEnd - authority)));
        // In "a:b:c@h" the user ends at the first colon, giving "a" and the password "b:c". In
        // ":p@h" the user is present but empty.
        if (at) {
            const char* colon = static_cast<const char*>(
                std::memchr(authority, ':', static_cast<std::size_t>(at - authority)));
            user = decodeRange(authority, colon ? colon : at, text, "user");
            if (colon) password = decodeRange(colon + 1, at, text, "password");
            authority = at + 1;
        }
        const char* hostEnd = authority;
        // The brackets must be skipped as a unit, because the colons inside would otherwise be
        // taken for the start of the port.
        if (hostEnd != authorityEnd && *hostEnd == '[') {
            // An IP literal: kept with its brackets, never decoded.
            while (hostEnd != authorityEnd && *hostEnd != ']') ++hostEnd;
            if (hostEnd != authorityEnd) ++hostEnd;
            host = String::fromUTF8(authority, static_cast<std::size_t>(hostEnd - authority));
        } else {
            while (hostEnd != authorityEnd && *hostEnd != ':') ++hostEnd;
            host = decodeRange(authority, hostEnd, text, "host");
        }
        if (hostEnd != authorityEnd && *hostEnd == ':') {
            std::int64_t value = 0;
            for (const char* digit = hostEnd + 1; digit != authorityEnd; ++digit) {
                value = value * 10 + (*digit - '0');
                // Tested after each digit, so the value never exceeds 655359 and cannot overflow
                // however many digits follow. Leading zeros do no harm: "0080" is 80.
                if (value > 65535) throwMalformed(text, "port out of range");
            }
            // An empty port ("host:") means none.
            if (hostEnd + 1 != authorityEnd) port = value;
        }
        // The authority ended at "/", "?", "#" or the end, so a path after it is either empty or
        // starts with "/".
        p = authorityEnd;
    }
    const char* pathEnd = findAny(p, "?#");
    path = decodeRange(p, pathEnd, text, "path");
    p = pathEnd;
    if (p != end && *p == '?') {
        // A "?" with nothing after it yields an empty query, not an absent one, and is therefore
        // written back.
        const char* queryEnd = findAny(p + 1, "#");
        query = decodeRange(p + 1, queryEnd, text, "query");
        p = queryEnd;
    }
    if (p != end && *p == '#') fragment = decodeRange(p + 1, end, text, "fragment");
}

// The arguments are decoded text and no escapes are interpreted: a "%" in the path stands for
// itself and is written as "%25".
CURI::CURI(const String& scheme, const String& path, TConstOptRef<String> user,
           TConstOptRef<String> password, TConstOptRef<String> host, std::int64_t port,
           TConstOptRef<String> query, TConstOptRef<String> fragment)
    : scheme(scheme),
      user(optionalOf(user)),
      password(optionalOf(password)),
      host(optionalOf(host)),
      port(port),
      path(path),
      query(optionalOf(query)),
      fragment(optionalOf(fragment))
{
    if (!scheme.isEmpty() && !isValidScheme(scheme.wx()))
        throwInvalidComponent("invalid scheme", "scheme", scheme);
    if (port < -1 || port > 65535) throwInvalidComponent("port out of range", "port", String(wxString::Format(L"%lld", static_cast<long long>(port))));
    // An IP literal is kept as the text writes it, in brackets.
    if (this->host && isBareIPv6Address(this->host->wx()))
        this->host = String(L"[") + *this->host + String(L"]");
    // The parameters hide the members of the same name, so `this->` is needed to test the
    // optionals and change the path. Without the added slash, host "h" and path "a" would be
    // written as "//ha".
    const bool hasAuthority = this->host || this->user || this->password || port != -1;
    if (hasAuthority && !this->path.isEmpty() && this->path.wx()[0] != '/')
        this->path = String(L"/") + this->path;
}

String CURI::toString(bool encoded) const
{
    std::string out;
    const bool hasScheme = !scheme.isEmpty();
    // An empty host still counts as an authority, since the optionals are tested for presence and
    // not for content.
    const bool hasAuthority = host || user || password || port != -1;
    if (hasScheme) {
        out += scheme.toUTF8();
        out += ':';
    }
    if (hasAuthority) {
        out += "//";
        // The "@" is needed even for a password alone, since without it ":" and the password would
        // read as a port.
        if (user || password) {
            if (user) {
                if (encoded) appendEncoded(out, user->toUTF8(), UserChars);
                else out += user->toUTF8();
            }
            if (password) {
                out += ':';
                if (encoded) appendEncoded(out, password->toUTF8(), PasswordChars);
                else out += password->toUTF8();
            }
            out += '@';
        }
        if (host) appendHost(out, host->toUTF8(), encoded);
        if (port != -1) {
            out += ':';
            out += std::to_string(port);
        }
    }
    if (encoded) {
        appendEncodedPath(out, path.toUTF8(), hasScheme, hasAuthority);
    } else {
        if (hasAuthority && !path.isEmpty() && path.wx()[0] != '/') out += '/';
        out += path.toUTF8();
    }
    if (query) {
        out += '?';
        // Unencoded output joins the components raw, so a "#" in the query reads as the start of a
        // fragment if that text is parsed again.
        if (encoded) appendEncoded(out, query->toUTF8(), QueryChars);
        else out += query->toUTF8();
    }
    if (fragment) {
        out += '#';
        if (encoded) appendEncoded(out, fragment->toUTF8(), QueryChars);
        else out += fragment->toUTF8();
    }
    return String(out);
}

CURI CURI::toNormalized() const
{
    // Works on a copy and rewrites only what needs it. Escapes need no step of their own, since
    // components are held decoded: "%7E" and "~" are already the same text.
    CURI normalized(*this);
    if (hasUpperASCII(scheme.wx())) normalized.scheme = lowerASCII(scheme);
    if (host && hasUpperASCII(host->wx())) normalized.host = lowerASCII(*host);
    // Dropping "./" from "./a:b" leaves "a:b", which is unambiguous here because toString(true)
    // escapes the colon when there is no scheme or authority.
    if (hasDotSegment(path.wx())) normalized.path = String(removeDotSegments(path.wx(), true));
    return normalized;
}

bool CURI::isEmpty() const noexcept
{
    // Present but empty components count as content, so the URI parsed from "//" is not empty.
    return scheme.isEmpty() && path.isEmpty() && !user && !password && !host && port == -1
        && !query && !fragment;
}

bool operator==(const CURI& a, const CURI& b)
{
    // Compares exactly, without normalising: a host in capitals differs from the same one in small
    // letters, and "a?" differs from "a" because an empty query is not an absent one.
    return a.port == b.port && a.path == b.path && a.scheme == b.scheme && a.host == b.host
        && a.user == b.user && a.password == b.password && a.query == b.query
        && a.fragment == b.fragment;
}

CURI operator<<(const CURI& base, const CURI& relative)
{
    if (relative.isAbsolute() || relative.getHost() || relative.getUser() || relative.getPassword()
        || relative.getPort() != -1) {
        throw CInvalidArgError("CURI", "only a relative path can be appended below a URI",
                               CProps()
                                   .add("base", base.toString(true))
                                   .add("relative", relative.toString(true)));
    }
    // The appended path always counts from the base path, so it can never climb above it.
    wxString tail = relative.getPath().wx();
    // Must run before the leading slashes are stripped, because it can expose new ones: "..//b"
    // turns into "/b", which then becomes "b".
    if (hasDotSegment(tail)) tail = removeDotSegments(tail, false);
    std::size_t leadingSlashes = 0;
    while (leadingSlashes < tail.length() && tail[leadingSlashes] == '/') ++leadingSlashes;
    if (leadingSlashes != 0) tail.erase(0, leadingSlashes);

    const bool baseHasAuthority = base.getHost() || base.getUser() || base.getPassword()
        || base.getPort() != -1;
    wxString combined = base.getPath().wx();
    // An empty tail leaves the base path as it is, without adding a slash. Otherwise "b" below
    // "/a" gives "/a/b": the last base segment is kept, not replaced as in RFC 3986 resolution.
    if (!tail.empty()) {
        if (combined.empty()) {
            // Without an authority no slash is added, so an empty relative base path does not turn
            // absolute.
            if (baseHasAuthority) combined = L"/";
        } else if (combined.Last() != '/') {
            combined += L'/';
        }
        combined += tail;
    }
    const String combinedPath(combined);
    // Query and fragment come from `relative` alone; those of the base are dropped even when
    // `relative` has none.
    return CURI(base.getScheme(), combinedPath,
                base.getUser() ? TConstOptRef<String>(*base.getUser()) : nullptr,
                base.getPassword() ? TConstOptRef<String>(*base.getPassword()) : nullptr,
                base.getHost() ? TConstOptRef<String>(*base.getHost()) : nullptr, base.getPort(),
                relative.getQuery() ? TConstOptRef<String>(*relative.getQuery()) : nullptr,
                relative.getFragment() ? TConstOptRef<String>(*relative.getFragment()) : nullptr);
}

} // namespace vesk
