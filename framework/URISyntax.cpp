/*
 * Decides whether a text is a well-formed URI reference, and decodes percent-encoded octets.
 * `findSyntaxError` runs a `Checker`, whose rules share one cursor `p` and one `error` pointer:
 * each rule advances `p` over what it accepts, and the caller looks at the character that stopped
 * it. Scheme, authority, path, query and fragment are tried in that order, and text left over at
 * the end is itself an error. Nothing is split or stored here; the result is only an offset or
 * `NoSyntaxError`. `isIPv6Address` serves both the bracketed host rule and callers outside this
 * file.
 */
#include <framework/URISyntax_p.h>

#include <cstring>

namespace vesk::detail {

namespace {

// Plain comparisons do not depend on the locale and are defined for negative `char` values, which
// `std::isalpha` is not.
bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` must already have passed `isHexDigit`; anything else gives a meaningless number.
int hexValue(char c)
{
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c)
{
    // `strchr` also finds the terminating NUL, so without the first test a NUL inside the text
    // would count as a delimiter.
    return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

/// Walks one text left to right; every rule stops at the first character it cannot take, and
/// the first failure is where the whole text fails.
class Checker {
public:
    explicit Checker(const std::string& text) : begin(text.data()), end(begin + text.size()), p(begin) {}

    std::size_t check()
    {
        // Only looks ahead; `p` stays at the start when there is no scheme, so the same characters
        // are then read as a path.
        const char* afterScheme = schemeEnd();
        if (afterScheme) {
            p = afterScheme + 1;
            hierarchicalPart(true);
        } else {
            hierarchicalPart(false);
        }
        if (ok() && p != end && *p == '?') {
            ++p;
            queryOrFragment();
        }
        // Comes after the query because a fragment may hold "?" but no second "#": "a#b#c" fails
        // at offset 3.
        if (ok() && p != end && *p == '#') {
            ++p;
            queryOrFragment();
        }
        if (ok() && p != end) fail(p);
        return ok() ? NoSyntaxError : static_cast<std::size_t>(error - begin);
    }

private:
    bool ok() const { return error == nullptr; }
    void fail(const char* at)
    {
        // Keeps the earliest failure, which is the offset reported.
        if (!error) error = at;
    }

    /// The ":" that ends a scheme, or null when the text has none (it is a relative reference).
    const char* schemeEnd() const
    {
        if (p == end || !isAlpha(*p)) return nullptr;
        for (const char* q = p + 1; q != end; ++q) {
            if (*q == ':') return q;
            if (!(isAlpha(*q) || isDigit(*q) || *q == '+' || *q == '-' || *q == '.')) return nullptr;
        }
        return nullptr;
    }

    /// Takes one character of `allowed` classes or one percent-encoded octet; false, without
    /// failing, at a character that the rule does not take.
    bool take(bool colon, bool at, bool slash, bool question)
    {
        if (p == end) return false;
        const char c = *p;
        if (c == '%') {
            for (int digit = 1; digit <= 2; ++digit) {
                // The end is tested before each digit is read, so "%4" fails at offset 2, its end,
                // and "%G1" at offset 1.
                if (p + digit == end || !isHexDigit(p[digit])) {
                    fail(p + digit);
                    return false;
                }
            }
            p += 3;
            return true;
        }
        if (isUnreserved(c) || isSubDelim(c) || (colon && c == ':') || (at && c == '@')
            || (slash && c == '/') || (question && c == '?')) {
            ++p;
            return true;
        }
        return false;
    }

    void hierarchicalPart(bool hasScheme)
    {
        if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
            p += 2;
            authority();
            if (ok()) path();
            return;
        }
        // path-noscheme: a relative reference's first segment holds no ":", which would make it
        // read as a scheme.
        if (!hasScheme) {
            // Stops at the first "/" as well, after which `path` accepts colons: "a/b:c" passes,
            // while "1a:b", which has no valid scheme, fails at offset 2.
            while (ok() && take(false, true, false, false)) {}
            if (!ok()) return;
            if (p != end && *p == ':') {
                fail(p);
                return;
            }
        }
        path();
    }

    void path()
    {
        while (ok() && take(true, true, true, false)) {}
    }

    void queryOrFragment()
    {
        while (ok() && take(true, true, true, true)) {}
    }

    void authority()
    {
        // The authority's extent is fixed first, so that an "@" in the path or query is not taken
        // for the end of the user part.
        const char* authorityEnd = p;
        while (authorityEnd != end && std::strchr("/?#", *authorityEnd) == nullptr) ++authorityEnd;
        const char* at = static_cast<const char*>(
            std::memchr(p, '@', static_cast<std::size_t>(authorityEnd - p)));
        if (at) {
            while (ok() && p != at && take(true, false, false, false)) {}
            if (!ok()) return;
            if (p != at) return fail(p);
            ++p;
        }
        if (p != end && *p == '[') {
            ipLiteral();
        } else {
            // The colon is not taken, so it ends the host. An IPv6 address without brackets
            // therefore fails at its second colon.
            while (ok() && take(false, false, false, false)) {}
        }
        if (!ok()) return;
        // The digits may be missing ("host:") and their value is not checked here.
        if (p != end && *p == ':') {
            ++p;
            while (p != end && isDigit(*p)) ++p;
        }
        if (p != authorityEnd) fail(p);
    }

    void ipLiteral()
    {
        const char* open = p++;
        const char* close = p;
        // The scan may run to the end of the text, yet cannot leave the authority, because "/",
        // "?" and "#" are refused.
        while (close != end && *close != ']') {
            if (!(isUnreserved(*close) || isSubDelim(*close) || *close == ':')) return fail(close);
            ++close;
        }
        if (close == end) return fail(end);
        // Each character was allowed but the whole is no address, so the offset is that of the
        // first character after "[".
        if (!isIPv6Address(open + 1, close) && !isIPvFuture(open + 1, close)) return fail(open + 1);
        p = close + 1;
    }

    static bool isIPvFuture(const char* first, const char* last)
    {
        // The shortest form has four characters, as in "v1.x".
        if (last - first < 4 || (*first != 'v' && *first != 'V')) return false;
        const char* q = first + 1;
        const char* digits = q;
        while (q != last && isHexDigit(*q)) ++q;
        if (q == digits || q == last || *q != '.') return false;
        if (++q == last) return false;
        for (; q != last; ++q)
            if (!(isUnreserved(*q) || isSubDelim(*q) || *q == ':')) return false;
        return true;
    }

    // `begin`, `end` and `p` must stay declared in this order, since the constructor initialises
    // `end` from `begin`. They point into the caller's string, which must outlive the checker.
    const char* const begin;
    const char* const end;
    const char* p;
    const char* error = nullptr;
};

// At most three digits are read per octet, so `value` cannot overflow. A fourth digit fails the
// test for "."; the fourth octet must end exactly at `last`.
bool isIPv4Address(const char* first, const char* last)
{
    int octets = 0;
    const char* q = first;
    while (true) {
        const char* digits = q;
        int value = 0;
        while (q != last && isDigit(*q) && q - digits < 3) value = value * 10 + (*q++ - '0');
        const std::ptrdiff_t count = q - digits;
        // dec-octet: no leading zeros, at most 255.
        if (count == 0 || value > 255 || (count > 1 && *digits == '0')) return false;
        if (++octets == 4) return q == last;
        if (q == last || *q != '.') return false;
        ++q;
    }
}

} // namespace

std::size_t findSyntaxError(const std::string& text)
{
    return Checker(text).check();
}

bool isIPv6Address(const char* first, const char* last)
{
    // Up to eight groups of one to four hex digits, "::" once for a run of zero groups, and an
    // IPv4 address in place of the last two.
    int groups = 0;
    bool elided = false;
    const char* q = first;
    if (last - q >= 2 && q[0] == ':' && q[1] == ':') {
        elided = true;
        q += 2;
    } else if (q != last && *q == ':') {
        return false;
    }
    while (q != last) {
        const char* digits = q;
        while (q != last && isHexDigit(*q) && q - digits < 4) ++q;
        if (q != last && *q == '.') {
            if (!isIPv4Address(digits, last)) return false;
            groups += 2;
            q = last;
            break;
        }
        // An empty group is refused here, as in ":::", whose third colon follows the elision.
        if (q == digits) return false;
        ++groups;
        if (q == last) break;
        if (*q != ':') return false;
        ++q;
        // A second colon is the elision, allowed once and also at the end ("1::"); a single
        // trailing colon ("1:") is refused.
        if (q != last && *q == ':') {
            if (elided) return false;
            elided = true;
            ++q;
        } else if (q == last) {
            return false;
        }
    }
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it all eight are needed.
    return elided ? groups <= 7 : groups == 8;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. "%2F" gives 2 * 16 + 15 = 47, a
// "/". The result is raw octets, not checked to be UTF-8.
std::string percentDecoded(const char* first, const char* last)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(last - first));
    for (const char* q = first; q != last; ++q) {
        if (*q == '%' && last - q >= 3 && isHexDigit(q[1]) && isHexDigit(q[2])) {
            out += static_cast<char>(hexValue(q[1]) * 16 + hexValue(q[2]));
            q += 2;
        } else {
            out += *q;
        }
    }
    return out;
}

} // namespace vesk::detail
