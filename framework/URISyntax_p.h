#pragma once

// RFC 3986's grammar, checked by hand so that CURI needs no URI library: the same code on every
// platform, and nothing to build for a platform whose distribution lacks one.

#include <cstddef>
#include <string>

namespace vesk::detail {

/// Returned by findSyntaxError for text that the grammar accepts.
constexpr std::size_t NoSyntaxError = static_cast<std::size_t>(-1);

/// The offset at which `text`, ASCII, stops being a URI-reference (RFC 3986, section 4.1): the
/// first character that no rule takes there, the character after a "%" that is not a hex digit,
/// or text.size() when the text ends where more is needed (an unclosed IP literal, a "%" at the
/// end). NoSyntaxError when the whole text is one.
std::size_t findSyntaxError(const std::string& text);

/// True when [first, last) is an IPv6address of RFC 3986 (without brackets).
bool isIPv6Address(const char* first, const char* last);

/// [first, last) with every "%XX" replaced by its octet; the text is well formed.
std::string percentDecoded(const char* first, const char* last);

} // namespace vesk::detail
