#pragma once

// Finding entries by name: the index of format/EntryIndex_p.h, built in one pass over the
// central directory at the first lookup, and the linear search where the index cannot answer.

#include "UnzipArchive_p.h"

#include <archive/format/EntryIndex_p.h>

#include <optional>

namespace tessim::detail::unzcompat {

/// The name comparer of lookups, as unzLocateFile takes it: format::compareEntryNames. `file` is
/// not used.
int compareEntryNames(CUnzArchive* file, const char* storedName, const char* soughtName);

class CEntryLookup {
public:
    /// Like unzLocateFile with compareEntryNames: moves `file` to the entry and returns UNZ_OK,
    /// or returns UNZ_END_OF_LIST_OF_FILE with the position unchanged. The first lookup scans
    /// the directory, comparing most names byte for byte; later ones build the index first.
    [[nodiscard]] int locate(CUnzArchive& file, const char* soughtName);

    bool isBuilt() const noexcept { return built; }

private:
    void build(const CUnzArchive& file);
    /// One lookup without the index, for a caller that looks up a single entry: cleaning and
    /// hashing every name would cost more than the whole rest of opening the archive. The
    /// answer, or none where only the linear search with the comparer can give it.
    [[nodiscard]] std::optional<int> scan(CUnzArchive& file, const char* soughtName);

    bool built = false;
    bool scanned = false;
    format::CEntryIndex index;
};

} // namespace tessim::detail::unzcompat
