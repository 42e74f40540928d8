#include "EntryIndex_p.h"

#include "EntryNames_p.h"
#include "UnzipCompat_p.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tessim::detail {

namespace {

/// The key under which compareEntryNames makes two names equal: the path of the cleaned URI.
/// Throws what cleaning throws.
std::wstring cleanedPath(const char* name)
{
    return entryNameToURI(decodeEntryName(name)).getPath().wx().ToStdWstring();
}

} // namespace

int CEntryIndex::build(unzFile file)
{
    byPath.clear();
    uncleanable.clear();
    complete = false;

    unz64_file_pos saved{};
    const bool haveSaved = ::unzGetFilePos64(file, &saved) == UNZ_OK;
    unz_global_info64 global{};
    if (::unzGetGlobalInfo64(file, &global) == UNZ_OK) {
        // The count comes from the archive: trust it only as far as memory is cheap.
        constexpr ZPOS64_T reserveAtMost = ZPOS64_T{1} << 20;
        byPath.reserve(static_cast<std::size_t>(std::min(global.number_entry, reserveAtMost)));
    }
    // minizip ends every name it delivers with a zero, so the buffer needs no clearing between
    // entries.
    std::vector<char> storedName(unzcompat::maxNameBytes + 2, '\0');
    const uLong room = static_cast<uLong>(storedName.size() - 1);
    int result = unzcompat::unzGoToFirstFile2(file, nullptr, storedName.data(), room, nullptr, 0,
                                              nullptr, 0);
    while (result == UNZ_OK) {
        unz64_file_pos position{};
        if (::unzGetFilePos64(file, &position) != UNZ_OK) break;
        add(storedName.data(), position);
        result = unzcompat::unzGoToNextFile2(file, nullptr, storedName.data(), room, nullptr, 0,
                                             nullptr, 0);
    }
    built = true;
    complete = result == UNZ_END_OF_LIST_OF_FILE;
    if (haveSaved) return ::unzGoToFilePos64(file, &saved);
    return UNZ_OK;
}

void CEntryIndex::add(const char* storedName, const unz64_file_pos& position)
{
    try {
        byPath.emplace(cleanedPath(storedName), position); // keeps the first of equal paths
    } catch (const std::exception&) {
        uncleanable.push_back(CRawName{storedName, position});
    }
}

int CEntryIndex::locate(unzFile file, const char* soughtName)
{
    if (!built) {
        const int result = build(file);
        if (result != UNZ_OK) return result;
    }
    std::wstring key;
    try {
        key = cleanedPath(soughtName);
    } catch (const std::exception&) {
        // compareEntryNames would compare every stored name byte by byte with this one.
        return unzcompat::unzLocateFile(file, soughtName, compareEntryNames);
    }

    const unz64_file_pos* found = nullptr;
    if (const auto hit = byPath.find(key); hit != byPath.end()) found = &hit->second;
    for (const CRawName& raw : uncleanable) {
        if (found != nullptr && raw.position.num_of_file > found->num_of_file) break;
        if (std::strcmp(raw.bytes.c_str(), soughtName) == 0) {
            found = &raw.position;
            break;
        }
    }
    if (found != nullptr) return ::unzGoToFilePos64(file, found);
    // A pass that stopped early leaves later entries unseen; the linear search goes as far as
    // the archive lets it.
    if (!complete) return unzcompat::unzLocateFile(file, soughtName, compareEntryNames);
    return UNZ_END_OF_LIST_OF_FILE;
}

} // namespace tessim::detail
