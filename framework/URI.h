#pragma once

#include <framework/OptRef.h>
#include <framework/String.h>

#include <cstdint>
#include <optional>

namespace vesk {

/// A URI (RFC 3986) kept as its decoded components.
///
/// Text is checked against RFC 3986 by the framework itself; `toString(true)` writes the full RFC 3986 text back,
/// percent-encoding whatever a component needs, so parse → toString(true) → parse gives the same
/// components. A percent-encoded "/" inside a path segment is decoded like any other octet and
/// comes back as a separator: paths are kept decoded. An IP-literal host keeps its brackets
/// ("[::1]"). A path that would be misread is written so that it is not: a ":" in the first
/// segment of a relative path and the second "/" of a path starting with "//" without an
/// authority are percent-encoded.
class VESK_API CURI {
public:
    /// The empty URI.
    CURI() = default;
    /// Parses RFC 3986 text; throws CInvalidArgError (place "CURI", property "text", the message
    /// naming the problem and its offset) when the text is not a URI reference, when a port
    /// exceeds 65535 or when percent-encoded bytes are not UTF-8. Non-ASCII characters (an IRI)
    /// are taken as their percent-encoded UTF-8 bytes.
    explicit CURI(const String& text);
    /// Builds a URI from its components. `scheme` empty means a relative reference; `port` −1 means
    /// none. `path` is decoded text; a URI with an authority gets a leading "/" if the path lacks it,
    /// and a bare IPv6 host gets its brackets. Throws CInvalidArgError for a scheme that RFC 3986
    /// does not allow (property "scheme") or a port outside −1 to 65535 (property "port").
    CURI(const String& scheme, const String& path, TConstOptRef<String> user,
         TConstOptRef<String> password, TConstOptRef<String> host, std::int64_t port,
         TConstOptRef<String> query, TConstOptRef<String> fragment);

    /// The URI as text. `encoded` true: the RFC 3986 form with percent-encoding; false: the
    /// components as they are, for people to read.
    String toString(bool encoded) const;
    /// Syntax-based normalisation (RFC 3986 6.2.2): scheme and host in lower case and dot segments
    /// removed. A relative path never climbs above its start: leading ".." segments are dropped
    /// ("a/../../b" is "b"), and one that would then start with "/" keeps a leading "./".
    /// A URI with nothing to normalise is copied unchanged.
    CURI toNormalized() const;

    /// The scheme, such as "file"; empty for a relative reference.
    const String& getScheme() const noexcept { return scheme; }
    /// The decoded path.
    const String& getPath() const noexcept { return path; }
    /// The decoded user of the authority; none when the URI has no user.
    const std::optional<String>& getUser() const noexcept { return user; }
    /// The decoded password of the authority; none when the URI has no password.
    const std::optional<String>& getPassword() const noexcept { return password; }
    /// The decoded host; none without an authority, empty for `file:///path`.
    const std::optional<String>& getHost() const noexcept { return host; }
    /// The port; −1 when there is none.
    std::int64_t getPort() const noexcept { return port; }
    /// The decoded query, without "?"; none when the URI has no query.
    const std::optional<String>& getQuery() const noexcept { return query; }
    /// The decoded fragment, without "#"; none when the URI has no fragment.
    const std::optional<String>& getFragment() const noexcept { return fragment; }

    /// True when no component is set.
    bool isEmpty() const noexcept;
    /// True when the URI has a scheme.
    bool isAbsolute() const noexcept { return !scheme.isEmpty(); }

    friend VESK_API bool operator==(const CURI& a, const CURI& b);
    friend bool operator!=(const CURI& a, const CURI& b) { return !(a == b); }

private:
    String scheme;
    std::optional<String> user;
    std::optional<String> password;
    std::optional<String> host;
    std::int64_t port = -1;
    String path;
    std::optional<String> query;
    std::optional<String> fragment;
};

/// Appends the relative URI's path segments below the base URI's path:
/// `file:///data/a.zip << dir/f.txt` is `file:///data/a.zip/dir/f.txt`, so an entry's URI lies
/// inside its archive's URI. This is not RFC 3986 reference resolution, which would replace
/// `a.zip`. The relative path counts from the base path whatever it holds: its dot segments are
/// removed without climbing above it ("../x" gives `a.zip/x`) and a leading "/" is ignored. The
/// result keeps the base's scheme and authority and takes the relative URI's query and fragment.
/// Throws CInvalidArgError (properties "base" and "relative") when `relative` has a scheme or an
/// authority.
VESK_API CURI operator<<(const CURI& base, const CURI& relative);

} // namespace vesk
