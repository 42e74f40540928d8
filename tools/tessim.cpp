// The tessim command-line tool. For now it lists an archive's entries through minizip over the
// local file system, the way the library reaches every file.

#include <archive/MiniZipIO.h>

#include <framework/LocalFileSystem.h>

#include <unzip.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// Prints one row per entry and returns the exit status: 0 only if the walk reached the end of the
// list.
int listArchive(const char* path)
{
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    // Works on a raw pointer to fileSystem, so it is declared after it and destroyed before it.
    tessim::CMiniZipIO io(fileSystem.get());
    const vesk::CURI uri = vesk::CLocalFileSystem::fromLocalPath(vesk::String(path));
    unzFile archive = unzOpen2_64(uri.toString(true).toUTF8().c_str(), io.getFuncs());
    if (!archive) {
        // No recorded error means that file access reported nothing and minizip rejected the
        // content.
        vesk::P<vesk::CError> error = io.getLastError();
        std::fprintf(stderr, "tessim: cannot open %s: %s\n", path,
                     error ? error->what() : "not a valid ZIP archive");
        return 1;
    }
    // A ZIP name has a 16-bit length, at most 65535 bytes, so the 65536 given to minizip hold it
    // with its terminator; the last byte stays zero.
    std::vector<char> name(65537);
    std::printf("%12s  %12s  %-19s  %s\n", "size", "compressed", "modified", "name");
    int result = unzGoToFirstFile(archive);
    while (result == UNZ_OK) {
        unz_file_info64 info;
        std::memset(name.data(), 0, name.size());
        result = unzGetCurrentFileInfo64(archive, &info, name.data(), 65536, nullptr, 0, nullptr, 0);
        if (result != UNZ_OK) break;
        // minizip counts months from 0 but gives the full year, unlike std::tm.
        std::printf("%12llu  %12llu  %04u-%02u-%02u %02u:%02u:%02u  %s\n",
                    static_cast<unsigned long long>(info.uncompressed_size),
                    static_cast<unsigned long long>(info.compressed_size), info.tmu_date.tm_year,
                    info.tmu_date.tm_mon + 1, info.tmu_date.tm_mday, info.tmu_date.tm_hour,
                    info.tmu_date.tm_min, info.tmu_date.tm_sec, name.data());
        result = unzGoToNextFile(archive);
    }
    unzClose(archive);
    // Rows printed before a failure remain on standard output.
    if (result != UNZ_END_OF_LIST_OF_FILE) {
        std::fprintf(stderr, "tessim: reading %s failed (minizip result %d)\n", path, result);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "list") != 0) {
        std::fprintf(stderr, "usage: tessim list ARCHIVE\n");
        // Wrong usage gives 2, a failed listing 1.
        return 2;
    }
    try {
        return listArchive(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessim: %s\n", e.what());
        return 1;
    }
}
