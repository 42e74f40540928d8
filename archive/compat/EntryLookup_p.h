#pragma once

// Finding entries by name through minizip: the index of format/EntryIndex_p.h, built in one
// pass over the central directory at the first lookup, and minizip's linear search where the
// index cannot answer.

#include <archive/format/EntryIndex_p.h>

#include <unzip.h>

namespace tessim::detail::unzcompat {

/// The name comparer that lookups give minizip: format::compareEntryNames. `file` is not used.
int compareEntryNames(unzFile file, const char* storedName, const char* soughtName);

class CEntryLookup {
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

    bool built = false;
    format::CEntryIndex index;
};

} // namespace tessim::detail::unzcompat
