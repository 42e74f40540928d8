/*
 * Builds the archives that the reader's tests need, alters their bytes, reads them back and puts
 * errors into comparable text. An archive comes from a generated Python script, which takes each
 * entry's data from a side file that is removed after the run. The byte helpers work on a copy in
 * memory, which the test then writes back to disk. For reading, readAllEntries moves the reader
 * and hands each stream to readToEnd, which has to close it before the next move. Nothing here is
 * kept between calls.
 */
#include "ZipReaderFixtures.h"

#include <framework/Props.h>

#include <cstdio>
#include <sstream>

namespace tessim::test {

namespace {

// Two digits for each byte, the high half first: "e7" becomes "6537". A name can thus hold quotes,
// backslashes or non-ASCII characters without breaking the script's string literal.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: a plain char may be negative from 0x80 up, and the shifted value
    // would then index before the table.
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

const char* pythonMethod(PyEntry::Method method)
{
    switch (method) {
    case PyEntry::Stored: return "zipfile.ZIP_STORED";
    case PyEntry::Deflated: return "zipfile.ZIP_DEFLATED";
    case PyEntry::Bzip2: return "zipfile.ZIP_BZIP2";
    case PyEntry::Lzma: return "zipfile.ZIP_LZMA";
    }
    return "zipfile.ZIP_DEFLATED";
}

} // namespace

void writeZipWithPython(const std::string& path, const std::vector<PyEntry>& entries, bool forceZip64)
{
    std::ostringstream script;
    script << "import zipfile, sys\n"
           << "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
           << "def add(name, method, when, source):\n"
           << "    info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'), date_time=when)\n"
           << "    info.compress_type = method\n"
           << "    data = open(source, 'rb').read()\n"
           << "    with z.open(info, 'w', force_zip64=" << (forceZip64 ? "True" : "False") << ") as f:\n"
           << "        f.write(data)\n";
    std::vector<std::string> dataFiles;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PyEntry& entry = entries[i];
        // The index keeps the files apart when two entries have the same name. The path goes into
        // the script's quotes as it is, so it must hold no quote or backslash.
        const std::string dataFile = path + ".data" + std::to_string(i);
        writeBytes(dataFile, entry.data);
        dataFiles.push_back(dataFile);
        script << "add('" << hex(entry.name) << "', " << pythonMethod(entry.method) << ", ("
               << entry.time[0] << ", " << entry.time[1] << ", " << entry.time[2] << ", "
               << entry.time[3] << ", " << entry.time[4] << ", " << entry.time[5] << "), '"
               << dataFile << "')\n";
    }
    // Closing writes the central directory; without it the file would be no complete archive.
    script << "z.close()\n";
    const std::string scriptFile = path + ".py";
    writeText(scriptFile, script.str());
    runOrFail("python3 " + shellQuote(scriptFile) + " " + shellQuote(path));
    std::remove(scriptFile.c_str());
    for (const std::string& file : dataFiles) std::remove(file.c_str());
}

std::size_t findBytes(const Bytes& bytes, const Bytes& what, std::size_t start)
{
    // An empty pattern counts as not found, which also ends the loop in patchBytes: with a length
    // of 0 it would never move on.
    if (what.empty() || bytes.size() < what.size()) return std::string::npos;
    for (std::size_t i = start; i + what.size() <= bytes.size(); ++i)
        if (std::equal(what.begin(), what.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    return std::string::npos;
}

std::uint64_t fieldAt(const Bytes& bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    // Starts at the highest byte, so 50 4B 05 06 gives 0x06054b50. A position past the end makes
    // at() throw instead of reading on.
    for (int i = width; i-- > 0;) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

void putField(Bytes& bytes, std::size_t at, int width, std::uint64_t value)
{
    // Writes the lowest byte first and drops what does not fit: 3 in two bytes becomes 03 00. The
    // width can be 8 at most.
    for (int i = 0; i < width; ++i) bytes.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(value >> (8 * i));
}

std::size_t patchBytes(Bytes& bytes, const std::string& from, const Bytes& to)
{
    EXPECT_EQ(from.size(), to.size());
    const Bytes pattern = toBytes(from);
    std::size_t count = 0;
    // The search goes on behind the bytes just replaced, so a replacement that contains the
    // pattern is not found again.
    for (std::size_t at = findBytes(bytes, pattern); at != std::string::npos;
         at = findBytes(bytes, pattern, at + pattern.size())) {
        std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        ++count;
    }
    return count;
}

Bytes readToEnd(vesk::IInStream& stream, std::int32_t chunk)
{
    Bytes data;
    Bytes piece(static_cast<std::size_t>(chunk));
    for (;;) {
        const std::int32_t got = stream.read(piece.data(), chunk);
        data.insert(data.end(), piece.begin(), piece.begin() + got);
        // A read shorter than the chunk marks the end. If the size is a multiple of the chunk, one
        // more read returns 0: 4000 bytes in pieces of 1000 take five reads. The chunk must be
        // above 0, or this condition could not become true.
        if (got < chunk) break;
    }
    // The close comes after the end was reached, which is when the reader checks the CRC and
    // sizes. Errors from it go to the caller, and the data is then lost.
    stream.close();
    return data;
}

std::vector<SeenEntry> readAllEntries(CZipReader& reader, std::int32_t chunk)
{
    std::vector<SeenEntry> seen;
    while (reader.nextFile()) {
        SeenEntry entry;
        entry.path = reader.getCurrentFileRelativeURI().getPath().toUTF8();
        entry.uncompressedSize = reader.getCurrentFileUncompressedSize();
        entry.compressedSize = reader.getCurrentFileCompressedSize();
        entry.time = reader.getCurrentFileModifiedTimeFields();
        vesk::P<vesk::IInStream> stream = reader.openCurrentFileStream();
        entry.data = readToEnd(*stream, chunk);
        seen.push_back(std::move(entry));
    }
    return seen;
}

std::vector<std::string> walkPaths(CZipReader& reader)
{
    std::vector<std::string> paths;
    while (reader.nextFile()) paths.push_back(reader.getCurrentFileRelativeURI().getPath().toUTF8());
    return paths;
}

std::string describe(const vesk::CError& error)
{
    std::ostringstream out;
    out << error.getTypeName().toUTF8();
    // The number shown depends on the error's type: a code for I/O errors, a problem for file
    // system errors, the general number for the others.
    if (const auto* io = dynamic_cast<const vesk::CIOError*>(&error))
        out << " code " << static_cast<int>(io->getCode());
    else if (const auto* fs = dynamic_cast<const vesk::CFileSystemError*>(&error))
        out << " problem " << static_cast<int>(fs->getProblem());
    else
        out << " number " << error.getNumber();
    out << " \"" << error.getMessage().toUTF8() << "\"";
    if (!error.getDetails().isEmpty()) out << " details \"" << error.getDetails().toUTF8() << "\"";
    out << " {";
    bool first = true;
    for (const auto& [name, value] : error.getProps().entries()) {
        out << (first ? "" : ", ") << name.toUTF8() << "=" << value.toUTF8();
        first = false;
    }
    out << "}";
    // Goes down the chain of causes by recursion, so the outermost error stands first.
    if (error.getCause()) out << " <- " << describe(*error.getCause());
    return out.str();
}

std::string describeThrown(const std::function<void()>& action)
{
    try {
        action();
    } catch (const vesk::CError& e) {
        return describe(e);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a framework error: " << e.what();
        return std::string("std::exception ") + e.what();
    }
    // Records the failure without leaving the test; the text returned cannot match a real
    // description either.
    ADD_FAILURE() << "nothing was thrown";
    return "nothing thrown";
}

vesk::P<CZipReader> openReader(const TempDir& dir, const std::string& name, const std::string& password)
{
    const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    return vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), vesk::String(password));
}

std::string uriText(const TempDir& dir, const std::string& name)
{
    return dir.uri(name).toString(true).toUTF8();
}

} // namespace tessim::test
