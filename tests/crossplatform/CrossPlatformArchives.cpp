// Archives that cross between platforms: the Linux build and the Windows build (under Wine) each
// write the same set and read the other's, and scripts/cross-windows.sh has the peer tools
// (unzip, 7zz, Python's zipfile, bsdtar) test what the Windows build wrote.
//
//   CrossPlatformArchives write DIR   writes DIR/plain.zip, DIR/stored.zip, DIR/encrypted.zip
//   CrossPlatformArchives check DIR   reads those back and compares every entry with what
//                                     `write` puts in; exit code 1 and a line per difference
//
// Entry names, sizes, times and data are fixed, so that either side knows what the other wrote.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

using tessim::CZipReader;
using tessim::CZipWriter;
using vesk::CLocalFileSystem;
using vesk::CTimeFields;
using vesk::CURI;
using vesk::P;
using vesk::String;

namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
    std::string name;
    Bytes data;
};

struct ArchiveSpec {
    const char* file;
    const char* password;
    CZipWriter::CompLevel level;
};

// ASCII, so that every peer tool takes it the same way from its command line.
const char* const Password = "cross platform";

const ArchiveSpec archives[] = {
    {"plain.zip", "", CZipWriter::DefaultCompression},
    {"stored.zip", "", CZipWriter::NoCompression},
    {"encrypted.zip", Password, CZipWriter::BestCompression},
};

Bytes pseudoRandom(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

Bytes text(std::size_t size)
{
    const std::string line = "a line of text that deflate shrinks well, with CR LF\r\n";
    Bytes bytes;
    while (bytes.size() < size) bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.resize(size);
    return bytes;
}

std::vector<Entry> entries()
{
    return {
        {"hello.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"empty.bin", Bytes{}},
        // Names outside ASCII and outside the BMP: UTF-8 in the archive on both platforms.
        {"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt", text(1000)},
        {"deep/er/than/one/random.bin", pseudoRandom(1 << 20, 7)},
        {"text.bin", text(3 << 20)},
    };
}

const CTimeFields stamp(2024, 3, 5, 14, 7, 8, 0.0, 0, false);

CURI fileURI(const std::string& directory, const char* name)
{
    return CLocalFileSystem::fromLocalPath(String(directory + "/" + name));
}

CURI entryURI(const std::string& name)
{
    return CURI(String(), String(name), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

void writeAll(const std::string& directory)
{
    P<CLocalFileSystem> files = vesk::makeNew<CLocalFileSystem>();
    for (const ArchiveSpec& spec : archives) {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(files.get(), fileURI(directory, spec.file),
                                                         String(spec.password), spec.level);
        for (const Entry& entry : entries()) {
            P<vesk::IOutStream> out = writer->beginAddFile(entryURI(entry.name), stamp);
            if (!entry.data.empty())
                out->write(entry.data.data(), static_cast<std::int32_t>(entry.data.size()), vesk::IOutStream::None);
            out->close();
        }
        writer->close();
    }
}

int checkAll(const std::string& directory)
{
    int differences = 0;
    auto differ = [&differences](const std::string& what) {
        std::printf("differs: %s\n", what.c_str());
        ++differences;
    };
    P<CLocalFileSystem> files = vesk::makeNew<CLocalFileSystem>();
    for (const ArchiveSpec& spec : archives) {
        P<CZipReader> reader = vesk::makeNew<CZipReader>(files.get(), fileURI(directory, spec.file),
                                                         String(spec.password));
        for (const Entry& entry : entries()) {
            const std::string where = std::string(spec.file) + ": " + entry.name;
            if (!reader->tryGoToFile(entryURI(entry.name))) {
                differ(where + " is missing");
                continue;
            }
            if (reader->getCurrentFileUncompressedSize() != static_cast<std::int64_t>(entry.data.size()))
                differ(where + ": size " + std::to_string(reader->getCurrentFileUncompressedSize()));
            if (reader->getCurrentFileModifiedTimeFields() != stamp) differ(where + ": time");
            P<vesk::IInStream> in = reader->openCurrentFileStream();
            Bytes data(entry.data.size() + 1);
            std::size_t got = 0;
            for (;;) {
                const std::int32_t count = in->read(data.data() + got, static_cast<std::int32_t>(data.size() - got));
                if (count <= 0) break;
                got += static_cast<std::size_t>(count);
                if (got == data.size()) break;
            }
            in->close(); // checks the CRC
            data.resize(got);
            if (data != entry.data) differ(where + ": data");
        }
        reader->close();
        P<CZipReader> walker = vesk::makeNew<CZipReader>(files.get(), fileURI(directory, spec.file),
                                                         String(spec.password));
        int count = 0;
        while (walker->nextFile()) ++count;
        if (count != static_cast<int>(entries().size()))
            differ(std::string(spec.file) + ": " + std::to_string(count) + " entries");
        walker->close();
    }
    std::printf("%s: %d archives read, %d differences\n", directory.c_str(),
                static_cast<int>(sizeof archives / sizeof archives[0]), differences);
    return differences == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr, "usage: CrossPlatformArchives write|check DIR\n");
        return 2;
    }
    try {
        // DIR is ASCII (the script's build directory), so the narrow argument is the same in
        // UTF-8 and in any ANSI code page.
        const std::string directory = argv[2];
        if (std::strcmp(argv[1], "write") == 0) {
            writeAll(directory);
            return 0;
        }
        return checkAll(directory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CrossPlatformArchives: %s\n", e.what());
        return 1;
    }
}
