#pragma once

// Finding entries by name in about constant time: an index from each entry's cleaned path to
// its position, built in one pass over the central directory at the first lookup.

#include <unzip.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tessim::detail {

/// Gives exactly the results of minizip's linear search with compareEntryNames — the first
/// entry in archive order whose cleaned path equals the sought one — without cleaning every
/// stored name again on every lookup.
///
/// Where the linear search would compare raw bytes (a name whose cleaning throws), the index
/// does the same; where it cannot know the answer (the sought name does not clean, or the pass
/// stopped at a broken record), the lookup falls back to the linear search.
class CEntryIndex {
public:
    /// Like unzLocateFile with compareEntryNames: moves `file` to the entry and returns UNZ_OK,
    /// or returns UNZ_END_OF_LIST_OF_FILE with the position unchanged, or a minizip failure.
    /// Builds the index first when it has none.
    [[nodiscard]] int locate(unzFile file, const char* soughtName);

    bool isBuilt() const noexcept { return built; }

private:
    /// One pass over all entries; the previous position is restored afterwards. UNZ_OK, or the
    /// failure of restoring it.
    [[nodiscard]] int build(unzFile file);
    void add(const char* storedName, const unz64_file_pos& position);

    struct CRawName {
        std::string bytes;
        unz64_file_pos position;
    };

    bool built = false;
    /// The pass reached the end of the list: what is not in the index is not in the archive.
    bool complete = false;
    std::unordered_map<std::wstring, unz64_file_pos> byPath;
    /// Entries whose names could not be cleaned, in archive order.
    std::vector<CRawName> uncleanable;
};

} // namespace tessim::detail
