// The floor of the layering: minizip 1.1 itself over stdio (unzOpen64, zipOpen64), doing what
// the tessim tool does with the same request sizes (256 KiB reads of entry data, 1 MiB reads of
// source files), and nothing more: no name cleaning, no path checks, no temporary files.
//
//   ref_minizip cat ARCHIVE ENTRY        the entry's data to standard output (unzLocateFile)
//   ref_minizip list ARCHIVE             size, compressed size, time and name per entry
//   ref_minizip test ARCHIVE             reads every entry to its end; CRCs checked
//   ref_minizip extract ARCHIVE DIR      every entry below DIR, with its time
//   ref_minizip create LEVEL ARCHIVE PATH...
//                                        files and directories, recursively in name order,
//                                        named relative to each PATH's parent

#include <unzip.h>
#include <zip.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The buffers given to readEntry must hold at least this many bytes, since it requests this amount
// without looking at their size.
constexpr unsigned readRequest = 256 * 1024;
constexpr std::size_t sourceRead = 1 << 20;
// Name lengths in a ZIP are 16-bit, at most 65535 bytes, so this leaves room for the terminating
// zero.
constexpr uLong nameRoom = 0x10000;

// The caller owns the handle and closes it with unzClose; a failure to open goes as an exception
// to main, which prints it and returns 1.
unzFile openArchive(const std::string& path)
{
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) throw std::runtime_error("cannot open " + path);
    return zip;
}

/// Reads the current entry to its end into `sink` (null: discard); false on a failure or a CRC
/// mismatch.
bool readEntry(unzFile zip, std::vector<unsigned char>& buffer, std::FILE* sink)
{
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    for (;;) {
        const int got = unzReadCurrentFile(zip, buffer.data(), readRequest);
        if (got < 0) {
            // The entry is closed on failures too, so that test and extract can move on to the
            // next one with the same handle.
            unzCloseCurrentFile(zip);
            return false;
        }
        if (got > 0 && sink != nullptr && std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), sink) != static_cast<std::size_t>(got)) {
            unzCloseCurrentFile(zip);
            return false;
        }
        // A short count marks the end. An entry of 600 KiB arrives as 256, 256 and 88 KiB; one of
        // exactly 256 KiB needs a second read that returns 0. Negative results have returned
        // above, so the cast cannot turn an error into a large count.
        if (static_cast<unsigned>(got) < readRequest) break;
    }
    // minizip compares the CRC on closing, and only when all the data has been read, so the result
    // of this call decides whether the entry was good.
    return unzCloseCurrentFile(zip) == UNZ_OK;
}

int cat(const std::string& path, const std::string& entry)
{
    unzFile zip = openArchive(path);
    std::vector<unsigned char> buffer(readRequest);
    int status = 0;
    if (unzLocateFile(zip, entry.c_str(), 1) != UNZ_OK) {
        // Messages go to standard error because standard output carries the entry's data.
        std::fprintf(stderr, "ref_minizip: no entry %s\n", entry.c_str());
        status = 1;
    } else if (!readEntry(zip, buffer, stdout)) {
        std::fprintf(stderr, "ref_minizip: cannot read %s\n", entry.c_str());
        status = 1;
    }
    unzClose(zip);
    // stdio may still hold the last bytes, so a full disk or a closed pipe can show up only at
    // this flush.
    if (std::fflush(stdout) != 0) status = 1;
    return status;
}

int list(const std::string& path)
{
    unzFile zip = openArchive(path);
    std::vector<char> name(nameRoom + 1);
    long long count = 0;
    unsigned long long total = 0;
    for (int result = unzGoToFirstFile(zip); result == UNZ_OK; result = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), nameRoom, nullptr, 0, nullptr, 0) != UNZ_OK) {
            unzClose(zip);
            return 1;
        }
        const tm_unz& t = info.tmu_date;
        // minizip counts months from zero, hence the 1 added; its year is already the full one.
        std::printf("%10llu  %10llu  %04u-%02u-%02u %02u:%02u:%02u  %s\n",
                    static_cast<unsigned long long>(info.uncompressed_size),
                    static_cast<unsigned long long>(info.compressed_size), t.tm_year, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec, name.data());
        ++count;
        total += info.uncompressed_size;
    }
    std::printf("%10llu  %lld entries\n", total, count);
    unzClose(zip);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int test(const std::string& path)
{
    unzFile zip = openArchive(path);
    std::vector<unsigned char> buffer(readRequest);
    long long count = 0;
    int failures = 0;
    for (int result = unzGoToFirstFile(zip); result == UNZ_OK; result = unzGoToNextFile(zip)) {
        ++count;
        // A bad entry is counted and the walk continues, so the summary covers the entries after
        // it as well.
        if (!readEntry(zip, buffer, nullptr)) ++failures;
    }
    unzClose(zip);
    std::printf("%lld entries, %d failed\n", count, failures);
    return failures == 0 ? 0 : 1;
}

// Converts in the opposite direction to fileInfo: the year 2024 becomes 124, as std::tm counts
// from 1900, while months start at zero on both sides. ZIP times carry no zone and are taken as
// local time.
std::time_t entryTime(const tm_unz& t)
{
    std::tm fields{};
    fields.tm_year = static_cast<int>(t.tm_year) - 1900;
    fields.tm_mon = static_cast<int>(t.tm_mon);
    fields.tm_mday = static_cast<int>(t.tm_mday);
    fields.tm_hour = static_cast<int>(t.tm_hour);
    fields.tm_min = static_cast<int>(t.tm_min);
    fields.tm_sec = static_cast<int>(t.tm_sec);
    // A negative value lets mktime work out whether daylight saving applied on that date; 0 would
    // shift summer times by an hour.
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

int extract(const std::string& path, const std::string& directory)
{
    unzFile zip = openArchive(path);
    std::vector<unsigned char> buffer(readRequest);
    std::vector<char> name(nameRoom + 1);
    int failures = 0;
    for (int result = unzGoToFirstFile(zip); result == UNZ_OK; result = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), nameRoom, nullptr, 0, nullptr, 0) != UNZ_OK) {
            ++failures;
            break;
        }
        const std::string target = directory + "/" + name.data();
        // A trailing slash marks a directory entry. It has no data to read, and its directory is
        // made along with any missing parents.
        if (!target.empty() && target.back() == '/') {
            std::error_code ignored;
            fs::create_directories(target, ignored);
            continue;
        }
        // As miniunz does: try the file, and create its directories only when that fails.
        std::FILE* file = std::fopen(target.c_str(), "wb");
        if (file == nullptr) {
            std::error_code ignored;
            // An error here needs no handling of its own, because the second fopen then fails and
            // counts the entry as failed.
            fs::create_directories(fs::path(target).parent_path(), ignored);
            file = std::fopen(target.c_str(), "wb");
        }
        if (file == nullptr) {
            ++failures;
            continue;
        }
        const bool good = readEntry(zip, buffer, file);
        // fclose stands first so that it runs even when the entry was bad; with the operands
        // swapped, the file would stay open. Its result matters as well, since buffered data may
        // be written only now.
        if (std::fclose(file) != 0 || !good) {
            ++failures;
            continue;
        }
        const std::time_t modified = entryTime(info.tmu_date);
        // The time is set after fclose because a late write would replace it with the current
        // time. The same value serves as access and modification time.
        const utimbuf times{modified, modified};
        utime(target.c_str(), &times);
    }
    unzClose(zip);
    return failures == 0 ? 0 : 1;
}

void check(int result, const std::string& what)
{
    if (result != ZIP_OK) throw std::runtime_error(what + " failed: " + std::to_string(result));
}

zip_fileinfo fileInfo(const fs::path& path)
{
    struct stat status {};
    zip_fileinfo info{};
    // If stat fails, the zeroed info is returned and the caller carries on with it.
    if (stat(path.c_str(), &status) != 0) return info;
    std::tm local{};
    localtime_r(&status.st_mtime, &local);
    // The order is seconds, minutes, hours, day, month, year. minizip gets the full year, so the
    // 124 of std::tm becomes 2024.
    info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
    return info;
}

// Adds one file, or a directory and everything below it, depth first. The name is carried
// separately from the path: for /usr/include it starts as "include", and a child stdio.h becomes
// include/stdio.h. The one buffer can serve all levels because only the file branch uses it, and
// that branch does not recurse.
void addPath(zipFile zip, int level, const fs::path& path, const std::string& name, std::vector<unsigned char>& buffer)
{
    const zip_fileinfo info = fileInfo(path);
    if (fs::is_directory(path)) {
        check(zipOpenNewFileInZip64(zip, (name + "/").c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    level, 0),
              "zipOpenNewFileInZip64");
        check(zipCloseFileInZip(zip), "zipCloseFileInZip");
        std::vector<fs::path> children;
        // The iteration order of a directory is unspecified, so the children are collected and
        // sorted to give a repeatable archive. This also finishes with the directory before
        // descending, so that nested levels do not each hold one open.
        for (const fs::directory_entry& child : fs::directory_iterator(path)) children.push_back(child.path());
        std::sort(children.begin(), children.end());
        for (const fs::path& child : children)
            addPath(zip, level, child, name + "/" + child.filename().string(), buffer);
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
    // Zip64 has to be chosen before the data is written, as it affects the local header.
    // 0xFFFFFFFF is the marker for a size held elsewhere, so a file of 4294967295 bytes already
    // needs Zip64, while one byte less does not.
    const bool large = fs::file_size(path) >= 0xFFFFFFFFull;
    check(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level,
                                large ? 1 : 0),
          "zipOpenNewFileInZip64");
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, sourceRead, file);
        if (got > 0) check(zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(got)), "zipWriteInFileInZip");
        // Either the end of the file or a read error; ferror below tells them apart, and has to be
        // asked before fclose ends the stream. An empty file gets here without a write.
        if (got < sourceRead) break;
    }
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) throw std::runtime_error("cannot read " + path.string());
    check(zipCloseFileInZip(zip), "zipCloseFileInZip");
}

int create(int level, const std::string& archive, const std::vector<std::string>& paths)
{
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + archive);
    std::vector<unsigned char> buffer(sourceRead);
    for (const std::string& argument : paths) {
        // A path written as "src/" has an empty last component, so it is reduced to "src";
        // otherwise its entries would be named from an empty string.
        fs::path path(argument);
        while (!path.empty() && !path.has_filename()) path = path.parent_path();
        addPath(zip, level, path, path.filename().string(), buffer);
    }
    // This writes the central directory, without which the entries could not be found, so its
    // result is checked like any other write.
    check(zipClose(zip, nullptr), "zipClose");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // Without arguments the command is empty, matches nothing below and leads to the usage
        // text with exit code 2; failures at work return 1.
        const std::string command = argc > 1 ? argv[1] : "";
        if (argc == 4 && command == "cat") return cat(argv[2], argv[3]);
        if (argc == 3 && command == "list") return list(argv[2]);
        if (argc == 3 && command == "test") return test(argv[2]);
        if (argc == 4 && command == "extract") return extract(argv[2], argv[3]);
        if (argc >= 5 && command == "create")
            return create(std::atoi(argv[2]), argv[3], std::vector<std::string>(argv + 4, argv + argc));
        std::fprintf(stderr, "usage: ref_minizip cat ARCHIVE ENTRY | list ARCHIVE | test ARCHIVE | "
                             "extract ARCHIVE DIR | create LEVEL ARCHIVE PATH...\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ref_minizip: %s\n", error.what());
        return 1;
    }
}
