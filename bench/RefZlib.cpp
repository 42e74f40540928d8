// The limit of a design in which zlib does the work: zlib alone, from memory, with the CRC
// that a ZIP reader or writer must compute as well.
//
//   ref_zlib inflate ARCHIVE [PIECE]
//                              inflates the first entry of ARCHIVE to standard output, giving
//                              zlib all of the input at once, or PIECE bytes at a time as
//                              minizip does (16384)
//   ref_zlib deflate LEVEL FILE OUTPUT
//                              deflates FILE raw at LEVEL into OUTPUT
//
// The input is read into memory whole before the clock starts; the time of zlib's work alone
// goes to standard error as "compute_seconds N" (the caller times the whole process as well).
// Output goes out in pieces of the tool's sizes: 256 KiB when inflating, 1 MiB when deflating.

#include <unzip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t inflateOutput = 256 * 1024;
constexpr std::size_t deflateOutput = 1 << 20;

std::vector<unsigned char> readWhole(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat status {};
    if (fstat(fd, &status) != 0) throw std::runtime_error("cannot stat " + path);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0) throw std::runtime_error("cannot read " + path);
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    return bytes;
}

void writeAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) throw std::runtime_error("cannot write the output");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int inflateFirstEntry(const std::string& path, std::uint64_t piece)
{
    // minizip finds where the first entry's deflated data lies, its size and its CRC.
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr || unzGoToFirstFile(zip) != UNZ_OK) throw std::runtime_error("cannot open " + path);
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw std::runtime_error("cannot read the entry of " + path);
    int method = 0;
    if (unzOpenCurrentFile2(zip, &method, nullptr, 1) != UNZ_OK || method != Z_DEFLATED)
        throw std::runtime_error("the first entry of " + path + " is not deflated");
    const ZPOS64_T offset = unzGetCurrentFileZStreamPos64(zip);
    unzCloseCurrentFile(zip);
    unzClose(zip);

    const std::vector<unsigned char> archive = readWhole(path);
    if (offset + info.compressed_size > archive.size()) throw std::runtime_error("truncated " + path);

    const auto start = std::chrono::steady_clock::now();
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    std::vector<unsigned char> output(inflateOutput);
    stream.next_in = const_cast<unsigned char*>(archive.data() + offset);
    std::uint64_t remainingIn = info.compressed_size;
    std::uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Each output buffer is filled by as many inflate calls as the pieces of input take, and
        // the CRC taken over what each call produced, as minizip does it.
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        while (stream.avail_out > 0 && status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                const uInt take = static_cast<uInt>(std::min<std::uint64_t>(remainingIn, piece));
                stream.avail_in = take;
                remainingIn -= take;
            }
            unsigned char* const before = stream.next_out;
            status = inflate(&stream, Z_SYNC_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) throw std::runtime_error("inflate failed");
            crc = crc32(crc, before, static_cast<uInt>(stream.next_out - before));
        }
        const std::size_t produced = output.size() - stream.avail_out;
        total += produced;
        writeAll(STDOUT_FILENO, output.data(), produced);
    }
    inflateEnd(&stream);
    const double seconds = secondsSince(start);
    if (crc != info.crc || total != info.uncompressed_size) throw std::runtime_error("CRC or size mismatch");
    std::fprintf(stderr, "compute_seconds %.6f\n", seconds);
    return 0;
}

int deflateFile(int level, const std::string& path, const std::string& outputPath)
{
    const std::vector<unsigned char> input = readWhole(path);
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) throw std::runtime_error("cannot create " + outputPath);

    const auto start = std::chrono::steady_clock::now();
    z_stream stream{};
    // The parameters minizip gives zlib: raw deflate, 15-bit window, memory level 8.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<unsigned char> output(deflateOutput);
    // The CRC over the input, in the pieces that the tool reads.
    uLong crc = crc32(0, nullptr, 0);
    std::size_t at = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t take = std::min(input.size() - at, deflateOutput);
        crc = crc32(crc, input.data() + at, static_cast<uInt>(take));
        stream.next_in = const_cast<unsigned char*>(input.data() + at);
        stream.avail_in = static_cast<uInt>(take);
        at += take;
        const int flush = at == input.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            writeAll(out, output.data(), output.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    if (close(out) != 0) throw std::runtime_error("cannot write " + outputPath);
    const double seconds = secondsSince(start);
    std::fprintf(stderr, "compute_seconds %.6f\ncrc %08lx\n", seconds, crc);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if ((argc == 3 || argc == 4) && command == "inflate")
            return inflateFirstEntry(argv[2], argc == 4 ? std::strtoull(argv[3], nullptr, 10) : std::uint64_t{1} << 30);
        if (argc == 5 && command == "deflate") return deflateFile(std::atoi(argv[2]), argv[3], argv[4]);
        std::fprintf(stderr, "usage: ref_zlib inflate ARCHIVE [PIECE] | deflate LEVEL FILE OUTPUT\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ref_zlib: %s\n", error.what());
        return 1;
    }
}
