#include "EntryLookup_p.h"

#include "UnzipCompat_p.h"

#include <archive/format/EntryNames_p.h>

#include <vector>

namespace tessim::detail::unzcompat {

namespace {

format::CEntryPosition fromMinizip(const unz64_file_pos& position) noexcept
{
    return {position.pos_in_zip_directory, position.num_of_file};
}

unz64_file_pos toMinizip(const format::CEntryPosition& position) noexcept
{
    unz64_file_pos result{};
    result.pos_in_zip_directory = position.directoryOffset;
    result.num_of_file = position.number;
    return result;
}

} // namespace

int compareEntryNames(unzFile /*file*/, const char* storedName, const char* soughtName)
{
    return format::compareEntryNames(storedName, soughtName);
}

int CEntryLookup::build(unzFile file)
{
    unz64_file_pos saved{};
    const bool haveSaved = ::unzGetFilePos64(file, &saved) == UNZ_OK;
    unz_global_info64 global{};
    index.clear(::unzGetGlobalInfo64(file, &global) == UNZ_OK ? global.number_entry : 0);
    // minizip ends every name it delivers with a zero, so the buffer needs no clearing between
    // entries.
    std::vector<char> storedName(maxNameBytes + 2, '\0');
    const uLong room = static_cast<uLong>(storedName.size() - 1);
    int result = unzGoToFirstFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    while (result == UNZ_OK) {
        unz64_file_pos position{};
        if (::unzGetFilePos64(file, &position) != UNZ_OK) break;
        index.add(storedName.data(), fromMinizip(position));
        result = unzGoToNextFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    }
    built = true;
    if (result == UNZ_END_OF_LIST_OF_FILE) index.markComplete();
    if (haveSaved) return ::unzGoToFilePos64(file, &saved);
    return UNZ_OK;
}

int CEntryLookup::locate(unzFile file, const char* soughtName)
{
    if (!built) {
        const int result = build(file);
        if (result != UNZ_OK) return result;
    }
    format::CEntryPosition found;
    switch (index.find(soughtName, found)) {
    case format::CEntryIndex::Answer::Found: {
        unz64_file_pos position = toMinizip(found);
        return ::unzGoToFilePos64(file, &position);
    }
    case format::CEntryIndex::Answer::Absent:
        return UNZ_END_OF_LIST_OF_FILE;
    case format::CEntryIndex::Answer::Unknown:
        break;
    }
    return unzLocateFile(file, soughtName, compareEntryNames);
}

} // namespace tessim::detail::unzcompat
