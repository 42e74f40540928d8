// tessim-example: lists a ZIP archive, copies one entry out of it and writes archives, through
// tessim's CZipReader and CZipWriter over the framework's local file system.
//
//   tessim-example list ARCHIVE               one line per entry: size, compressed size, time, name
//   tessim-example copy ARCHIVE ENTRY DEST    the entry's data into the local file DEST
//   tessim-example write ARCHIVE FILE...      adds each FILE under its path as given (a relative
//                                             path); ARCHIVE is created when it does not exist
//   tessim-example --version
//
// Every failure is a framework error; its what() says what failed and names the file.

#include <archive/Version.h>
#include <archive/ZipEntryInfo.h>
#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

using tessim::CZipReader;
using tessim::CZipWriter;
using vesk::CLocalFileSystem;
using vesk::CTimeFields;
using vesk::CURI;
using vesk::IFileSystem;
using vesk::IInStream;
using vesk::IOutStream;
using vesk::P;
using vesk::String;

namespace {

CURI localFile(const char* path)
{
    return CLocalFileSystem::fromLocalPath(String(path));
}

/// An entry's relative URI, built from its path as text: parsing the text as a URI would
/// refuse names with blanks or percent signs, and cut them at '#' or '?'.
CURI entryURI(const char* name)
{
    return tessim::relativeURIForEntryName(String(name));
}

/// Copies a stream to its end; a read that returns fewer bytes than asked marks the end.
void copyStream(IInStream& from, IOutStream& to)
{
    std::vector<unsigned char> buffer(64 * 1024);
    const auto size = static_cast<std::int32_t>(buffer.size());
    std::int32_t count;
    do {
        count = from.read(buffer.data(), size);
        if (count > 0) to.write(buffer.data(), count, IOutStream::None);
    } while (count == size);
}

CTimeFields now()
{
    const std::time_t seconds = std::time(nullptr);
    const std::tm local = *std::localtime(&seconds);
    return CTimeFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, 0.0, 0, false);
}

int list(IFileSystem* files, const char* archive)
{
    P<CZipReader> reader = vesk::makeNew<CZipReader>(files, localFile(archive), String());
    while (reader->nextFile()) {
        const CTimeFields time = reader->getCurrentFileModifiedTimeFields();
        char when[32] = "-";
        if (!time.isEmpty()) {
            std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", time.getYear(),
                          time.getMonth(), time.getDay(), time.getHour(), time.getMinute(),
                          time.getSecond());
        }
        std::printf("%10lld %10lld  %s  %s\n",
                    static_cast<long long>(reader->getCurrentFileUncompressedSize()),
                    static_cast<long long>(reader->getCurrentFileCompressedSize()), when,
                    reader->getCurrentFileRelativeURI().getPath().toUTF8().c_str());
    }
    reader->close();
    return 0;
}

int copy(IFileSystem* files, const char* archive, const char* entry, const char* destination)
{
    P<CZipReader> reader = vesk::makeNew<CZipReader>(files, localFile(archive), String());
    if (!reader->tryGoToFile(entryURI(entry))) {
        std::cerr << "tessim-example: '" << archive << "' has no entry '" << entry << "'\n";
        return 1;
    }
    P<IInStream> data = reader->openCurrentFileStream();
    P<vesk::IInOutStream> out = files->openStream(localFile(destination), IFileSystem::AccessReadWrite,
                                                  IFileSystem::OptionCreateOrTruncate);
    try {
        copyStream(*data, *out);
        data->close(); // checks the entry's size and CRC
        out->close();
    } catch (const std::exception&) {
        out->close();
        std::remove(destination); // no half-copied or corrupt file is left behind
        throw;
    }
    reader->close();
    return 0;
}

int write(IFileSystem* files, const char* archive, char** paths, int count)
{
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(files, localFile(archive), String(),
                                                     CZipWriter::DefaultCompression);
    for (int i = 0; i < count; ++i) {
        P<vesk::IInOutStream> in = files->openStream(localFile(paths[i]), IFileSystem::AccessRead,
                                                     IFileSystem::OptionNone);
        P<IOutStream> entry = writer->beginAddFile(entryURI(paths[i]), now());
        copyStream(*in, *entry);
        entry->close(); // finishes the entry
        in->close();
    }
    writer->close(); // writes the central directory: only now is the archive complete
    return 0;
}

int usage()
{
    std::cerr << "usage: tessim-example list ARCHIVE\n"
                 "       tessim-example copy ARCHIVE ENTRY DEST\n"
                 "       tessim-example write ARCHIVE FILE...\n"
                 "       tessim-example --version\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "tessim-example: built with tessim " << TESSIM_VERSION_STRING
                  << ", running with libtessim " << tessim::versionString() << '\n';
        return 0;
    }
    if (argc < 3) return usage();
    const char* command = argv[1];
    const char* archive = argv[2];
    try {
        P<CLocalFileSystem> files = vesk::makeNew<CLocalFileSystem>();
        if (std::strcmp(command, "list") == 0 && argc == 3) return list(files.get(), archive);
        if (std::strcmp(command, "copy") == 0 && argc == 5)
            return copy(files.get(), archive, argv[3], argv[4]);
        if (std::strcmp(command, "write") == 0 && argc >= 4)
            return write(files.get(), archive, argv + 3, argc - 3);
        return usage();
    } catch (const vesk::CError& e) {
        // For example: vesk::CError: File is not a valid ZIP archive. (uri=file:///tmp/notes.txt)
        std::cerr << "tessim-example: " << e.what() << '\n';
        return 1;
    }
}
