#include "EntryIndex_p.h"

#include "EntryNames_p.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tessim::detail::format {

namespace {

/// The key under which compareEntryNames makes two names equal: the path of the cleaned URI.
/// Throws what cleaning throws.
std::wstring cleanedPath(const char* name)
{
    return entryNameToURI(decodeEntryName(name)).getPath().wx().ToStdWstring();
}

} // namespace

void CEntryIndex::clear(std::uint64_t expected)
{
    byPath.clear();
    uncleanable.clear();
    complete = false;
    // The count comes from the archive: trust it only as far as memory is cheap.
    constexpr std::uint64_t reserveAtMost = std::uint64_t{1} << 20;
    byPath.reserve(static_cast<std::size_t>(std::min(expected, reserveAtMost)));
}

void CEntryIndex::add(const char* storedName, const CEntryPosition& position)
{
    try {
        byPath.emplace(cleanedPath(storedName), position); // keeps the first of equal paths
    } catch (const std::exception&) {
        uncleanable.push_back(CRawName{storedName, position});
    }
}

CEntryIndex::Answer CEntryIndex::find(const char* soughtName, CEntryPosition& found) const
{
    std::wstring key;
    try {
        key = cleanedPath(soughtName);
    } catch (const std::exception&) {
        // compareEntryNames would compare every stored name byte by byte with this one.
        return Answer::Unknown;
    }

    const CEntryPosition* hit = nullptr;
    if (const auto entry = byPath.find(key); entry != byPath.end()) hit = &entry->second;
    for (const CRawName& raw : uncleanable) {
        if (hit != nullptr && raw.position.number > hit->number) break;
        if (std::strcmp(raw.bytes.c_str(), soughtName) == 0) {
            hit = &raw.position;
            break;
        }
    }
    if (hit != nullptr) {
        found = *hit;
        return Answer::Found;
    }
    // Entries that were never added may hold the name; the linear search goes as far as the
    // archive lets it.
    return complete ? Answer::Absent : Answer::Unknown;
}

} // namespace tessim::detail::format
