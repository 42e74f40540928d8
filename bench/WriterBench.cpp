// The writer against minizip writing the same data over stdio (zipOpen64), at the same level,
// with the same chunk size and the same entry parameters:
// - one large unencrypted entry at levels 1 and 6 (throughput; heap in use while writing, which
//   must not grow with the entry's size);
// - 100 000 small entries.
// Not part of ctest. Run a Release build, for example:
//   build/writer-release/bench/WriterBench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// and compare the "min" rows (the "mean" rows as well on a quiet machine).

#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <benchmark/benchmark.h>

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tessim::CZipWriter;
using vesk::CURI;
using vesk::P;
using vesk::String;

constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::size_t smallEntryCount = 100000;

/// Text-like bytes that deflate about as real documents do, repeated to any length.
const std::vector<unsigned char>& sampleData()
{
    static const std::vector<unsigned char> data = [] {
        static const char* const words[] = {"archive ", "entry ", "stream ", "deflate ", "zip ",
                                            "the ", "data\n", "central ", "directory ", "4096 ",
                                            "header ", "crc ", "minizip ", "writer ", "level "};
        std::mt19937 generator(42);
        std::vector<unsigned char> bytes;
        bytes.reserve(16 * 1024 * 1024);
        while (bytes.size() < 16 * 1024 * 1024) {
            const char* word = words[generator() % (sizeof words / sizeof words[0])];
            for (const char* p = word; *p; ++p) bytes.push_back(static_cast<unsigned char>(*p));
            if (generator() % 7 == 0) bytes.push_back(static_cast<unsigned char>(generator()));
        }
        bytes.resize(16 * 1024 * 1024);
        return bytes;
    }();
    return data;
}

/// A directory of the benchmark's own, removed at exit.
const std::string& scratchDirectory()
{
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessim-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        std::atexit([] { std::filesystem::remove_all(scratchDirectory()); });
        return pattern;
    }();
    return path;
}

std::string scratchFile(const char* name)
{
    return scratchDirectory() + "/" + name;
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

/// Passes `total` bytes of the sample to `write` in chunks; returns the most heap in use seen
/// between chunks, above `baseline`.
template <class Write>
std::size_t feed(std::size_t total, std::size_t baseline, Write write)
{
    const std::vector<unsigned char>& data = sampleData();
    std::size_t peak = 0;
    for (std::size_t done = 0; done < total; done += chunkSize) {
        const std::size_t at = done % data.size();
        const std::size_t piece = std::min({chunkSize, total - done, data.size() - at});
        write(data.data() + at, piece);
        if ((done / chunkSize) % 64 == 0) peak = std::max(peak, heapInUse() - std::min(baseline, heapInUse()));
    }
    return peak;
}

const zip_fileinfo noTime{};

void largeEntryTessim(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
    const std::string path = scratchFile("large-tessim.zip");
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    std::size_t peak = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        const std::size_t baseline = heapInUse();
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
            fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(path)), String(),
            static_cast<CZipWriter::CompLevel>(level));
        P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("large.bin")), vesk::CTimeFields());
        peak = std::max(peak, feed(size, baseline, [&](const unsigned char* bytes, std::size_t count) {
            stream->write(bytes, static_cast<std::int32_t>(count), 0);
        }));
        stream->close();
        writer->close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["heapWhileWriting"] = static_cast<double>(peak);
}

void largeEntryMinizipStdio(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
    const std::string path = scratchFile("large-minizip.zip");
    std::size_t peak = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        const std::size_t baseline = heapInUse();
        zipFile file = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        if (file == nullptr) throw std::runtime_error("zipOpen64 failed");
        if (zipOpenNewFileInZip4_64(file, "large.bin", &noTime, nullptr, 0, nullptr, 0, "", Z_DEFLATED,
                                    level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    11u << 8, 0x800, 1)
            != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip4_64 failed");
        peak = std::max(peak, feed(size, baseline, [&](const unsigned char* bytes, std::size_t count) {
            if (zipWriteInFileInZip(file, bytes, static_cast<unsigned>(count)) != ZIP_OK)
                throw std::runtime_error("zipWriteInFileInZip failed");
        }));
        zipCloseFileInZip(file);
        zipClose(file, "");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["heapWhileWriting"] = static_cast<double>(peak);
}

/// Entries of 200 to 1 200 bytes, named like files in a tree.
struct SmallEntry {
    std::string name;
    std::size_t offset;
    std::size_t size;
};

const std::vector<SmallEntry>& smallEntries()
{
    static const std::vector<SmallEntry> entries = [] {
        std::vector<SmallEntry> list;
        std::mt19937 generator(7);
        for (std::size_t i = 0; i < smallEntryCount; ++i)
            list.push_back({"dir" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt",
                            generator() % (sampleData().size() - 2000), 200 + generator() % 1000});
        return list;
    }();
    return entries;
}

void smallEntriesTessim(benchmark::State& state)
{
    const std::string path = scratchFile("small-tessim.zip");
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const std::vector<SmallEntry>& entries = smallEntries();
    for (auto _ : state) {
        std::filesystem::remove(path);
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
            fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(path)), String(),
            CZipWriter::Level6);
        for (const SmallEntry& entry : entries) {
            P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String(entry.name)), vesk::CTimeFields());
            stream->write(sampleData().data() + entry.offset, static_cast<std::int32_t>(entry.size), 0);
            stream->close();
        }
        writer->close();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}

void smallEntriesMinizipStdio(benchmark::State& state)
{
    const std::string path = scratchFile("small-minizip.zip");
    const std::vector<SmallEntry>& entries = smallEntries();
    for (auto _ : state) {
        std::filesystem::remove(path);
        zipFile file = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        if (file == nullptr) throw std::runtime_error("zipOpen64 failed");
        for (const SmallEntry& entry : entries) {
            if (zipOpenNewFileInZip4_64(file, entry.name.c_str(), &noTime, nullptr, 0, nullptr, 0, "",
                                        Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                        nullptr, 0, 11u << 8, 0x800, 1)
                != ZIP_OK)
                throw std::runtime_error("zipOpenNewFileInZip4_64 failed");
            zipWriteInFileInZip(file, sampleData().data() + entry.offset, static_cast<unsigned>(entry.size));
            zipCloseFileInZip(file);
        }
        zipClose(file, "");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}

/// The fastest repetition: on a machine that is busy with other work, the run that was
/// disturbed least is the best estimate of what the code costs.
double fastest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

// Sizes in MiB; the heap counter at two sizes shows that memory does not follow the size.
BENCHMARK(largeEntryTessim)->ArgsProduct({{1, 6}, {128}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(largeEntryMinizipStdio)->ArgsProduct({{1, 6}, {128}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(largeEntryTessim)->Args({1, 1024})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(smallEntriesTessim)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(smallEntriesMinizipStdio)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

} // namespace

BENCHMARK_MAIN();
