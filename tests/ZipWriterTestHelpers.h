#pragma once

// What the writer's tests share: writing a list of entries through a CZipWriter, and reading an
// archive back through Python's zipfile, which checks every CRC while it reads.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>
#include <framework/TimeFields.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tessim::test {

/// Runs third-party tools with a UTF-8 locale, so that they keep UTF-8 entry names as they are.
inline std::string tool(const std::string& command)
{
    return "LC_ALL=C.UTF-8 " + command;
}

struct EntrySpec {
    std::string name; ///< the relative URI's text
    Bytes data;
    vesk::CTimeFields time;
};

inline std::uint32_t crcOf(const Bytes& bytes)
{
    return static_cast<std::uint32_t>(
        crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

/// Writes `entries` in order through one writer, each in writes of at most `chunk` bytes.
inline void writeEntries(CZipWriter& writer, const std::vector<EntrySpec>& entries,
                         std::size_t chunk = 64 * 1024)
{
    for (const EntrySpec& entry : entries) {
        vesk::P<vesk::IOutStream> stream = writer.beginAddFile(vesk::CURI(vesk::String(entry.name)), entry.time);
        for (std::size_t done = 0; done < entry.data.size(); done += chunk) {
            const std::size_t piece = std::min(chunk, entry.data.size() - done);
            stream->write(entry.data.data() + done, static_cast<std::int32_t>(piece), 0);
        }
        stream->close();
    }
}

/// Writes `entries` into the archive at `path` (started or appended to) and closes it.
inline void writeArchive(const std::string& path, const std::vector<EntrySpec>& entries,
                         const vesk::String& password = vesk::String(),
                         CZipWriter::CompLevel level = CZipWriter::DefaultCompression)
{
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
        fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(vesk::String(path)), password, level);
    writeEntries(*writer, entries);
    writer->close();
}

/// One entry as Python's zipfile reads it.
struct ListedEntry {
    std::string name;           ///< as UTF-8
    unsigned centralFlags = 0;  ///< general-purpose flags of the central header
    unsigned localFlags = 0;    ///< and of the local header
    unsigned localVersion = 0;  ///< version needed to extract, local header
    std::string dateTime;       ///< "Y-M-D-h-m-s" as stored
    int method = -1;
    std::uint64_t size = 0;     ///< uncompressed size that the archive states
    std::uint32_t dataCrc = 0;  ///< CRC of the data read (zipfile checks the stored CRC itself)
    std::uint64_t dataLength = 0;
};

struct Listing {
    bool ok = false;            ///< the script ran and every entry read back
    std::string output;         ///< what the script said, for failure messages
    std::string testzip;        ///< "None" when testzip() found no bad entry
    std::string commentHex;
    std::vector<ListedEntry> entries;
};

/// Opens the archive with Python's zipfile, runs testzip() and reads every entry.
inline Listing pythonListing(const std::string& path, const std::string& password = std::string(),
                             bool readData = true)
{
    static const char* const script = R"PY(
import struct, sys, zipfile, zlib
path, pwd, read = sys.argv[1], sys.argv[2].encode(), sys.argv[3] == '1'
with zipfile.ZipFile(path) as zf, open(path, 'rb') as raw:
    if pwd:
        zf.setpassword(pwd)
    print('testzip', zf.testzip() if read else None)
    print('comment', zf.comment.hex() or '-')
    for info in zf.infolist():
        raw.seek(info.header_offset)
        sig, version, flags = struct.unpack('<IHH', raw.read(8))
        assert sig == 0x04034b50, 'no local header'
        data = zf.read(info) if read else b''
        print('entry', info.filename.encode('utf-8').hex(), info.flag_bits, flags, version,
              '-'.join(map(str, info.date_time)), info.compress_type, info.file_size,
              zlib.crc32(data), len(data))
print('end')
)PY";
    TempDir scriptDir;
    writeText(scriptDir.file("list.py"), script);
    const CommandResult result = run(tool("python3 " + shellQuote(scriptDir.file("list.py")) + " "
                                          + shellQuote(path) + " " + shellQuote(password) + " "
                                          + (readData ? "1" : "0")));
    Listing listing;
    listing.output = result.output;
    std::istringstream lines(result.output);
    std::string line;
    bool ended = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "testzip") words >> listing.testzip;
        else if (kind == "comment") words >> listing.commentHex;
        else if (kind == "end") ended = true;
        else if (kind == "entry") {
            ListedEntry entry;
            std::string hex;
            words >> hex >> entry.centralFlags >> entry.localFlags >> entry.localVersion
                >> entry.dateTime >> entry.method >> entry.size >> entry.dataCrc >> entry.dataLength;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                entry.name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            listing.entries.push_back(entry);
        }
    }
    listing.ok = result.exitCode == 0 && ended;
    return listing;
}

/// What one entry's central and local headers say, as Python's zipfile finds them.
struct HeaderPair {
    std::string name;
    std::string centralVersion; ///< version needed to extract
    std::string localVersion;
    std::string centralExtra; ///< the extra bytes in hex, "-" for none
    std::string localExtra;
};

/// Each entry's two headers side by side; the names must hold no white space.
inline std::vector<HeaderPair> headerPairs(const std::string& path)
{
    const CommandResult result = runOrFail(
        "python3 -c \"import struct, sys, zipfile\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    at = i.header_offset\n"
        "    version, = struct.unpack_from('<H', data, at + 4)\n"
        "    n, x = struct.unpack_from('<HH', data, at + 26)\n"
        "    print(i.filename, i.extract_version, version, i.extra.hex() or '-', data[at + 30 + n:at + 30 + n + x].hex() or '-')\n"
        "\" " + shellQuote(path));
    std::vector<HeaderPair> pairs;
    std::istringstream lines(result.output);
    for (HeaderPair pair; lines >> pair.name >> pair.centralVersion >> pair.localVersion >> pair.centralExtra >> pair.localExtra;)
        pairs.push_back(pair);
    return pairs;
}

/// What `zipinfo -v` finds amiss in the archive: its lines about bytes between entries that the
/// directory does not account for, and its warnings.
inline std::vector<std::string> zipinfoComplaints(const std::string& path)
{
    const CommandResult result = runOrFail(tool("zipinfo -v " + shellQuote(path)));
    std::vector<std::string> complaints;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("bytes preceding") != std::string::npos || lower.find("warning") != std::string::npos)
            complaints.push_back(line);
    }
    return complaints;
}

/// The current entry's data, read in pieces of an odd size so that reads end mid-block; the
/// stream's close checks its size and CRC.
inline Bytes readEntry(CZipReader& reader)
{
    vesk::P<vesk::IInStream> in = reader.openCurrentFileStream();
    Bytes all;
    Bytes piece(5003);
    std::int32_t count = 0;
    do {
        count = in->read(piece.data(), static_cast<std::int32_t>(piece.size()));
        all.insert(all.end(), piece.begin(), piece.begin() + std::max(count, 0));
    } while (count == static_cast<std::int32_t>(piece.size()));
    in->close();
    return all;
}

/// Properties of an error as "name=value" in order, for comparing order and values at once.
inline std::vector<std::string> propsOf(const vesk::CError& error)
{
    std::vector<std::string> texts;
    for (const auto& [name, value] : error.getProps().entries())
        texts.push_back(name.toUTF8() + "=" + value.toUTF8());
    return texts;
}

} // namespace tessim::test
