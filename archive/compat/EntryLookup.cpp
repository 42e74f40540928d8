/*
 * Looks up an entry by name along up to three routes, picked by the flags `scanned` and `built`.
 * The first lookup walks the entries once and keeps nothing; if that gives no answer, or on the
 * next lookup, the index is built and asked; where the index cannot tell, minizip's linear search
 * decides. A hit makes the entry current in the archive object.
 */
#include "EntryLookup_p.h"

#include "UnzipCompat_p.h"

#include <archive/format/EntryNames_p.h>

#include <exception>
#include <string>
#include <string_view>

namespace tessim::detail::unzcompat {

int compareEntryNames(CUnzArchive* /*file*/, const char* storedName, const char* soughtName)
{
    return format::compareEntryNames(storedName, soughtName);
}

void CEntryLookup::build(const CUnzArchive& file)
{
    const auto& entries = file.getEntries();
    index.clear(entries.size());
    std::string name;
    for (std::size_t number = 0; number < entries.size(); ++number) {
        // The index takes zero-terminated names, as minizip delivered them.
        name.assign(file.getDirectory().name(entries[number]));
        // `number` is the place in getEntries(), which locate() later passes to setCurrent(), so
        // the index holds only while the entries keep their order.
        index.add(name.c_str(), format::CEntryPosition{entries[number].headerOffset, number});
    }
    if (file.getDirectory().stopsShort.empty()) index.markComplete();
    built = true;
}

std::optional<int> CEntryLookup::scan(CUnzArchive& file, const char* soughtName)
{
    std::string key;
    try {
        key = format::entryNameToURI(format::decodeEntryName(soughtName)).getPath().toUTF8();
    } catch (const std::exception&) {
        return std::nullopt; // every stored name is compared byte by byte with this one
    }
    const auto& entries = file.getEntries();
    std::string name;
    for (std::size_t number = 0; number < entries.size(); ++number) {
        std::string_view stored = file.getDirectory().name(entries[number]);
        stored = stored.substr(0, stored.find('\0')); // as far as a zero-terminated name goes
        // A clean ASCII name can be matched against `key` byte by byte; any other goes through the
        // full comparer, which needs the zero-terminated copy in `name`. The first match wins, so
        // of two equal names the earlier entry is chosen.
        const bool found = format::isCleanASCIIName(stored)
            ? stored == key
            : (name.assign(stored), format::compareEntryNames(name.c_str(), soughtName) == 0);
        if (found) {
            file.setCurrent(number);
            return UNZ_OK;
        }
    }
    // Entries that could not be read may hold the name: the linear search reports them.
    if (!file.getDirectory().stopsShort.empty()) return std::nullopt;
    return UNZ_END_OF_LIST_OF_FILE;
}

int CEntryLookup::locate(CUnzArchive& file, const char* soughtName)
{
    if (!built && !scanned) {
        // Set before the scan, so that one without an answer is not repeated: the same call goes
        // on to build the index.
        scanned = true;
        if (const std::optional<int> answer = scan(file, soughtName)) return *answer;
    }
    if (!built) build(file);
    format::CEntryPosition found;
    switch (index.find(soughtName, found)) {
    case format::CEntryIndex::Answer::Found:
        file.setCurrent(static_cast<std::size_t>(found.number));
        return UNZ_OK;
    case format::CEntryIndex::Answer::Absent:
        return UNZ_END_OF_LIST_OF_FILE;
    case format::CEntryIndex::Answer::Unknown:
        break;
    }
    return unzLocateFile(&file, soughtName, compareEntryNames);
}

} // namespace tessim::detail::unzcompat
