#pragma once

// How stored entry names become relative URIs, and the name comparer that lookups use.

#include <framework/String.h>
#include <framework/URI.h>

#include <string_view>

namespace tessim::detail::format {

/// The text of a stored name (zero-terminated bytes). Names that are valid UTF-8 are decoded as
/// UTF-8 whatever the entry's flags say; any other name is decoded as CP437, the ZIP format's
/// default, so that archives written by Windows' own compressor and by older tools keep their
/// names instead of all turning into "_".
vesk::String decodeEntryName(const char* storedName);

/// The relative URI of a stored name: backslashes become slashes, leading and trailing slashes
/// and every colon go, the text is trimmed ("_" when nothing is left) and the path is normalised
/// ("_" again when that leaves nothing, as for "./" or "a/.."). Slashes are stripped before
/// colons are removed and before trimming, so ':/a' gives '/a'. Never empty.
vesk::CURI entryNameToURI(const vesk::String& name);

/// Whether a stored name is its own cleaned path, byte for byte: printable ASCII that cleaning
/// leaves as it is. Such a name answers only to exactly its bytes, which lets a single lookup
/// compare most names without decoding or cleaning them.
bool isCleanASCIIName(std::string_view storedName) noexcept;

/// How lookups compare a stored name with a sought one (both zero-terminated bytes): 0 when
/// both clean to the same path, else below or above 0 as the cleaned paths order. The names are
/// decoded like decodeEntryName. When cleaning throws, the names are compared byte by byte
/// instead.
int compareEntryNames(const char* a, const char* b);

} // namespace tessim::detail::format
