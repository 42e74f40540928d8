// The cost of one call through minizip's file functions: CMiniZipIO over CLocalFileSystem
// against minizip's own stdio functions (fill_fopen64_filefunc), which is what minizip over
// stdio pays. minizip parses every header one byte per read call, so on a large central
// directory this per-call cost is most of the walk. Also: reading one entry through the reader
// over CMemoryFileSystem, beside ReaderBench's reads over CLocalFileSystem.
//
// Not part of ctest. Run a Release build:
//   build/bench/bench/AdapterBench
// Files go to $TESSIM_BENCH_DIR (default /tmp/tessim-bench).

#include <archive/MiniZipIO.h>
#include <archive/ZipReader.h>

#include <framework/LocalFileSystem.h>
#include <framework/MemoryFileSystem.h>

#include <benchmark/benchmark.h>

#include <ioapi.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tessim::CMiniZipIO;
using tessim::CZipReader;
using vesk::CURI;
using vesk::P;
using vesk::String;

constexpr std::int64_t fileSize = 16 << 20;
constexpr int openForReading = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING;

fs::path benchDirectory()
{
    const char* configured = std::getenv("TESSIM_BENCH_DIR");
    fs::path directory = configured != nullptr ? fs::path(configured) : fs::path("/tmp/tessim-bench");
    fs::create_directories(directory);
    return directory;
}

/// 16 MiB of bytes on disk for the per-call benchmarks.
const fs::path& plainFile()
{
    static const fs::path path = [] {
        const fs::path file = benchDirectory() / "adapter-16MiB.bin";
        if (!fs::exists(file) || static_cast<std::int64_t>(fs::file_size(file)) != fileSize) {
            std::vector<char> bytes(static_cast<std::size_t>(fileSize));
            std::mt19937 generator(5u);
            for (char& byte : bytes) byte = static_cast<char>(generator());
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        return file;
    }();
    return path;
}

/// One table and one open stream on the plain file: the adapter's or stdio's.
class COpenFile {
public:
    explicit COpenFile(bool viaAdapter)
    {
        if (viaAdapter) {
            fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            adapter = std::make_unique<CMiniZipIO>(fileSystem.get());
            funcs = *adapter->getFuncs();
            name = vesk::CLocalFileSystem::fromLocalPath(String(plainFile().string())).toString(true).toUTF8();
        } else {
            fill_fopen64_filefunc(&funcs);
            name = plainFile().string();
        }
        stream = funcs.zopen64_file(funcs.opaque, name.c_str(), openForReading);
        if (stream == nullptr) throw std::runtime_error("cannot open " + name);
    }
    COpenFile(const COpenFile&) = delete;
    COpenFile& operator=(const COpenFile&) = delete;
    ~COpenFile() { funcs.zclose_file(funcs.opaque, stream); }

    uLong read(void* buffer, uLong size) { return funcs.zread_file(funcs.opaque, stream, buffer, size); }
    long seek(ZPOS64_T offset) { return funcs.zseek64_file(funcs.opaque, stream, offset, ZLIB_FILEFUNC_SEEK_SET); }
    ZPOS64_T tell() { return funcs.ztell64_file(funcs.opaque, stream); }

private:
    P<vesk::CLocalFileSystem> fileSystem;
    std::unique_ptr<CMiniZipIO> adapter;
    zlib_filefunc64_def funcs{};
    std::string name;
    voidpf stream = nullptr;
};

/// One-byte reads straight through the file, as minizip reads a central directory (the
/// buffer's refill every 64 KiB or 4 KiB included), starting over at the end.
void readOneByte(benchmark::State& state, bool viaAdapter)
{
    COpenFile file(viaAdapter);
    unsigned char byte = 0;
    std::int64_t at = 0;
    for (auto _ : state) {
        if (file.read(&byte, 1) != 1) throw std::runtime_error("short read");
        benchmark::DoNotOptimize(byte);
        if (++at == fileSize) {
            file.seek(0);
            at = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/// The 46-byte reads of a central directory record's fixed part.
void readRecord(benchmark::State& state, bool viaAdapter)
{
    COpenFile file(viaAdapter);
    unsigned char record[46];
    std::int64_t at = 0;
    for (auto _ : state) {
        if (file.read(record, sizeof record) != sizeof record) throw std::runtime_error("short read");
        benchmark::DoNotOptimize(record);
        at += sizeof record;
        if (at + static_cast<std::int64_t>(sizeof record) > fileSize) {
            file.seek(0);
            at = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/// Seeks to positions inside the last 4 KiB read, as minizip's moves from one record to the
/// next do, each followed by a one-byte read that the seek must not make expensive.
void seekNearby(benchmark::State& state, bool viaAdapter)
{
    COpenFile file(viaAdapter);
    unsigned char byte = 0;
    file.read(&byte, 1);
    ZPOS64_T target = 0;
    for (auto _ : state) {
        target = (target + 46) % 4000;
        if (file.seek(target) != 0) throw std::runtime_error("seek failed");
        if (file.read(&byte, 1) != 1) throw std::runtime_error("short read");
        benchmark::DoNotOptimize(byte);
    }
    state.SetItemsProcessed(state.iterations());
}

void tell(benchmark::State& state, bool viaAdapter)
{
    COpenFile file(viaAdapter);
    unsigned char byte = 0;
    file.read(&byte, 1);
    for (auto _ : state) benchmark::DoNotOptimize(file.tell());
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadOneByte_Adapter(benchmark::State& state) { readOneByte(state, true); }
void BM_ReadOneByte_Stdio(benchmark::State& state) { readOneByte(state, false); }
void BM_Read46Bytes_Adapter(benchmark::State& state) { readRecord(state, true); }
void BM_Read46Bytes_Stdio(benchmark::State& state) { readRecord(state, false); }
void BM_SeekNearbyAndRead_Adapter(benchmark::State& state) { seekNearby(state, true); }
void BM_SeekNearbyAndRead_Stdio(benchmark::State& state) { seekNearby(state, false); }
void BM_Tell_Adapter(benchmark::State& state) { tell(state, true); }
void BM_Tell_Stdio(benchmark::State& state) { tell(state, false); }

// --- Reading one entry from memory ---

/// A deflated archive of one entry of `mebibytes` MiB of text, written with minizip.
std::vector<unsigned char> largeEntryArchive(std::int64_t mebibytes)
{
    const fs::path path = benchDirectory() / ("adapter-large-" + std::to_string(mebibytes) + "MiB.zip");
    if (!fs::exists(path)) {
        const std::string partial = path.string() + ".partial";
        zipFile zip = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
        zip_fileinfo info{};
        if (zip == nullptr
            || zipOpenNewFileInZip64(zip, "large.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1) != ZIP_OK)
            throw std::runtime_error("cannot write " + partial);
        std::mt19937 generator(11u);
        static const char* const words[] = {"entry ", "stream ", "zip ", "the ", "data\n", "4096 ", "crc ", "name "};
        std::string chunk;
        for (std::int64_t i = 0; i < mebibytes; ++i) {
            chunk.clear();
            while (chunk.size() < (1u << 20)) {
                const std::uint32_t pick = static_cast<std::uint32_t>(generator());
                if (pick % 7 == 0)
                    chunk += static_cast<char>('a' + pick % 26);
                else
                    chunk += words[pick % 8];
            }
            if (zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size())) != ZIP_OK)
                throw std::runtime_error("cannot write " + partial);
        }
        if (zipCloseFileInZip(zip) != ZIP_OK || zipClose(zip, nullptr) != ZIP_OK)
            throw std::runtime_error("cannot write " + partial);
        fs::rename(partial, path);
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ReadLargeEntry_MemoryFileSystem(benchmark::State& state)
{
    const P<vesk::CMemoryFileSystem> fileSystem = vesk::makeNew<vesk::CMemoryFileSystem>();
    const CURI uri(String("mem:/large.zip"));
    fileSystem->writeFile(uri, largeEntryArchive(state.range(0)));
    constexpr std::int32_t requestSize = 256 * 1024;
    std::vector<unsigned char> buffer(requestSize);
    std::int64_t total = 0;
    for (auto _ : state) {
        P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), uri, String());
        if (!reader->nextFile()) throw std::runtime_error("no entry");
        P<vesk::IInStream> stream = reader->openCurrentFileStream();
        for (;;) {
            const std::int32_t got = stream->read(buffer.data(), requestSize);
            total += got;
            if (got < requestSize) break;
        }
        stream->close();
        reader->close();
    }
    state.SetBytesProcessed(total);
}

} // namespace

BENCHMARK(BM_ReadOneByte_Stdio);
BENCHMARK(BM_ReadOneByte_Adapter);
BENCHMARK(BM_Read46Bytes_Stdio);
BENCHMARK(BM_Read46Bytes_Adapter);
BENCHMARK(BM_SeekNearbyAndRead_Stdio);
BENCHMARK(BM_SeekNearbyAndRead_Adapter);
BENCHMARK(BM_Tell_Stdio);
BENCHMARK(BM_Tell_Adapter);
BENCHMARK(BM_ReadLargeEntry_MemoryFileSystem)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
