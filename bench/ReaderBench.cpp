// The reader against minizip itself over stdio (unzOpen64), on corpora generated here:
// - reading one large deflated entry, with the same request size on both sides;
// - walking an archive of 100 000 entries;
// - looking entries up by name: each of 20 000 once, and one near the end of 100 000.
//
// Corpora are written once with minizip's zip API into $TESSIM_BENCH_DIR (default
// /tmp/tessim-bench) and reused; they are deterministic.
//
//   cmake -S . -B build/reader-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/reader-release --target ReaderBench
//   build/reader-release/bench/ReaderBench

#include <archive/ZipReader.h>

#include <framework/LocalFileSystem.h>

#include <benchmark/benchmark.h>

#include <unzip.h>
#include <zip.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tessim::CZipReader;
using vesk::CURI;
using vesk::P;
using vesk::String;

// Both read benchmarks size their buffers with this and pass it as the request, so buffer and
// request have to change together. A count below it is also what ends their read loops.
constexpr std::int32_t requestSize = 64 * 1024;

// The directory is created on each call if it is missing; one that exists already is no error, so
// corpora from earlier runs stay in place.
fs::path corpusDirectory()
{
    const char* configured = std::getenv("TESSIM_BENCH_DIR");
    fs::path directory = configured != nullptr ? fs::path(configured) : fs::path("/tmp/tessim-bench");
    fs::create_directories(directory);
    return directory;
}

/// Text-like bytes that deflate about 3:1, the same for every run.
class CTextSource {
public:
    // Fills the whole buffer, cutting the last word short where the space ends. Each generator
    // value decides twice: a multiple of 7 gives a single letter, anything else picks a word by
    // its remainder modulo 15. So 14 gives 'o' (14 letters after 'a'), while 16 gives words[1],
    // "entry ". The 15 must match the length of the table.
    void fill(std::vector<unsigned char>& buffer)
    {
        static const char* const words[] = {"archive ", "entry ",   "stream ", "deflate ", "zip ",
                                            "the ",     "data\n",   "central ", "directory ", "header ",
                                            "4096 ",    "crc ",     "local ",   "file ",    "name "};
        std::size_t at = 0;
        while (at < buffer.size()) {
            const std::uint32_t pick = generator();
            if (pick % 7 == 0) {
                // some noise so that the data does not collapse to nothing
                buffer[at++] = static_cast<unsigned char>('a' + pick % 26);
                continue;
            }
            for (const char* c = words[pick % 15]; *c != '\0' && at < buffer.size(); ++c)
                buffer[at++] = static_cast<unsigned char>(*c);
        }
    }

private:
    // The seed is fixed and the state carries over from one fill to the next, so successive chunks
    // differ while a new object repeats the same sequence.
    std::mt19937 generator{20240601u};
};

// Turns a minizip result code into an exception, so that a corpus that failed half way never
// reaches the rename in corpus().
void check(int result, const char* what)
{
    if (result != ZIP_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

/// Writes `path` with minizip unless it is there already.
template <class Writer>
fs::path corpus(const std::string& name, Writer&& writer)
{
    const fs::path path = corpusDirectory() / name;
    // Only the name is compared, not the content. After a change to a writer, the old file has to
    // be deleted or the name changed, or the benchmarks go on measuring the old data.
    if (fs::exists(path)) return path;
    // The archive is built under a second name and renamed once zipClose has succeeded. An
    // interrupted run therefore leaves only the partial file, which the next run creates afresh,
    // and not a truncated corpus that the check above would accept.
    const fs::path partial = path.string() + ".partial";
    zipFile zip = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + partial.string());
    writer(zip);
    check(zipClose(zip, nullptr), "zipClose");
    fs::rename(partial, path);
    return path;
}

void addEntry(zipFile zip, const std::string& name, const unsigned char* data, std::size_t size)
{
    zip_fileinfo info{};
    // Seconds, minutes, hours, day, month from zero, year: noon on 1 January 2024. A constant
    // instead of the clock keeps the archive bytes the same on every run.
    info.tmz_date = {0, 0, 12, 1, 0, 2024};
    check(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 1),
          "zipOpenNewFileInZip64");
    // With a size of zero the write is skipped, and opening and closing alone make an empty entry.
    // The size must fit in an unsigned, as minizip takes no more in one call.
    if (size > 0) check(zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)), "zipWriteInFileInZip");
    check(zipCloseFileInZip(zip), "zipCloseFileInZip");
}

// The size is part of the file name, so 64 and 512 give two corpora, large-64MiB.zip and
// large-512MiB.zip, that are cached side by side.
fs::path largeEntryArchive(std::int64_t mebibytes)
{
    return corpus("large-" + std::to_string(mebibytes) + "MiB.zip", [mebibytes](zipFile zip) {
        zip_fileinfo info{};
        check(zipOpenNewFileInZip64(zip, "large.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 1),
              "zipOpenNewFileInZip64");
        // One source serves all the chunks. A new one per chunk would restart the generator and
        // repeat the same mebibyte throughout the entry.
        CTextSource source;
        std::vector<unsigned char> chunk(1 << 20);
        for (std::int64_t i = 0; i < mebibytes; ++i) {
            source.fill(chunk);
            check(zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size())), "zipWriteInFileInZip");
        }
        check(zipCloseFileInZip(zip), "zipCloseFileInZip");
    });
}

// A thousand entries share a directory: 99998 becomes dir099/sub/file099998.txt. The lookup
// benchmarks call this again to get the names they seek, so it must agree with what
// manyEntryArchive stored.
std::string entryName(std::int64_t i)
{
    char name[64];
    std::snprintf(name, sizeof name, "dir%03lld/sub/file%06lld.txt", static_cast<long long>(i / 1000),
                  static_cast<long long>(i));
    return name;
}

fs::path manyEntryArchive(std::int64_t count)
{
    return corpus("many-" + std::to_string(count) + ".zip", [count](zipFile zip) {
        // One byte per entry keeps the data negligible, so that walking and lookups are dominated
        // by the directory of the archive.
        const unsigned char byte = 'x';
        for (std::int64_t i = 0; i < count; ++i) addEntry(zip, entryName(i), &byte, 1);
    });
}

P<CZipReader> openReader(const fs::path& path)
{
    const P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    return vesk::makeNew<CZipReader>(fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(path.string())),
                                     String());
}

// The caller owns the handle and has to pass it to unzClose.
unzFile openMinizip(const fs::path& path)
{
    unzFile file = unzOpen64(path.c_str());
    if (file == nullptr) throw std::runtime_error("unzOpen64 failed on " + path.string());
    return file;
}

double maxResidentMiB()
{
    // Linux reports ru_maxrss in KiB, hence the division. It is the peak of the whole process
    // since its start and never falls, so a benchmark also shows the peak of those run before it,
    // and of writing the corpora.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

CURI relative(const std::string& path)
{
    return CURI(String(), String(path), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

// --- Reading one large entry ---

void BM_ReadLargeEntry_Tessim(benchmark::State& state)
{
    // The corpus is made before the timed loop, so writing it on a first run does not count;
    // opening the archive, inside the loop, does.
    const fs::path path = largeEntryArchive(state.range(0));
    std::vector<unsigned char> buffer(requestSize);
    std::int64_t total = 0;
    for (auto _ : state) {
        P<CZipReader> reader = openReader(path);
        // The reader has to be moved to the first entry before that entry's stream can be opened.
        if (!reader->nextFile()) throw std::runtime_error("no entry");
        P<vesk::IInStream> stream = reader->openCurrentFileStream();
        for (;;) {
            const std::int32_t got = stream->read(buffer.data(), requestSize);
            total += got;
            // 64 MiB is exactly 1024 requests, so the last full read does not end the loop; one
            // more, which comes back short, does.
            if (got < requestSize) break;
        }
        stream->close();
        reader->close();
    }
    // The library expects the bytes of all iterations together, which is why total is not reset
    // inside the loop: three passes over 64 MiB report 192 MiB.
    state.SetBytesProcessed(total);
    state.counters["maxRSS_MiB"] = maxResidentMiB();
}

void BM_ReadLargeEntry_MinizipStdio(benchmark::State& state)
{
    const fs::path path = largeEntryArchive(state.range(0));
    std::vector<unsigned char> buffer(requestSize);
    std::int64_t total = 0;
    for (auto _ : state) {
        unzFile file = openMinizip(path);
        if (unzGoToFirstFile(file) != UNZ_OK || unzOpenCurrentFile(file) != UNZ_OK)
            throw std::runtime_error("cannot open the entry");
        for (;;) {
            const int got = unzReadCurrentFile(file, buffer.data(), requestSize);
            if (got < 0) throw std::runtime_error("unzReadCurrentFile failed");
            total += got;
            if (got < requestSize) break;
        }
        // minizip compares the CRC here, and only if the entry was read to its end, so this check
        // is part of the work being timed.
        if (unzCloseCurrentFile(file) != UNZ_OK) throw std::runtime_error("CRC error");
        unzClose(file);
    }
    state.SetBytesProcessed(total);
    state.counters["maxRSS_MiB"] = maxResidentMiB();
}

// --- Walking 100 000 entries ---

void BM_Walk_Tessim(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    for (auto _ : state) {
        P<CZipReader> reader = openReader(path);
        std::int64_t count = 0;
        while (reader->nextFile()) ++count;
        // Guards the measurement: a walk that stopped early would otherwise look fast.
        if (count != state.range(0)) throw std::runtime_error("wrong count");
        reader->close();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Walk_MinizipStdio(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    // A ZIP name has a 16-bit length, at most 65535 bytes, so any name fits together with its
    // terminating zero.
    std::vector<char> name(0x10001);
    for (auto _ : state) {
        unzFile file = openMinizip(path);
        std::int64_t count = 0;
        // An error ends this loop just as the end of the list does; the count below tells the two
        // apart.
        for (int result = unzGoToFirstFile(file); result == UNZ_OK; result = unzGoToNextFile(file)) {
            unz_file_info64 info;
            // Moving to an entry does not hand its name to the caller, so it is fetched
            // explicitly, and DoNotOptimize keeps the result from being discarded.
            if (unzGetCurrentFileInfo64(file, &info, name.data(), 0x10000, nullptr, 0, nullptr, 0) != UNZ_OK)
                throw std::runtime_error("unzGetCurrentFileInfo64 failed");
            benchmark::DoNotOptimize(name.data());
            ++count;
        }
        if (count != state.range(0)) throw std::runtime_error("wrong count");
        unzClose(file);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// --- Lookups ---

void BM_LookupEveryEntryOnce_Tessim(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    std::vector<CURI> names;
    // 7919 is prime and does not divide 20000, so the products modulo the count visit each entry
    // exactly once, in scattered order: 0, 7919, 15838, 3757 and so on. A count that is a multiple
    // of 7919 would break this. The names are built outside the timed loop.
    for (std::int64_t i = 0; i < state.range(0); ++i) names.push_back(relative(entryName((i * 7919) % state.range(0))));
    for (auto _ : state) {
        P<CZipReader> reader = openReader(path);
        for (const CURI& name : names)
            if (!reader->tryGoToFile(name)) throw std::runtime_error("not found");
        reader->close();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// A fresh reader for each lookup: the first lookup builds the index.
void BM_LookupNearTheEnd_Tessim(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    // Of 100000 entries this is number 99998, the last but one, so a search from the front has to
    // pass nearly all of them.
    const CURI sought = relative(entryName(state.range(0) - 2));
    for (auto _ : state) {
        P<CZipReader> reader = openReader(path);
        if (!reader->tryGoToFile(sought)) throw std::runtime_error("not found");
        reader->close();
    }
}

/// Later lookups on the same reader.
void BM_LookupNearTheEnd_TessimIndexed(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    const CURI sought = relative(entryName(state.range(0) - 2));
    P<CZipReader> reader = openReader(path);
    // An untimed lookup of another entry, so that the index exists before the first timed one.
    if (!reader->tryGoToFile(relative(entryName(0)))) throw std::runtime_error("not found");
    for (auto _ : state)
        if (!reader->tryGoToFile(sought)) throw std::runtime_error("not found");
}

void BM_LookupNearTheEnd_MinizipStdio(benchmark::State& state)
{
    const fs::path path = manyEntryArchive(state.range(0));
    const std::string sought = entryName(state.range(0) - 2);
    for (auto _ : state) {
        unzFile file = openMinizip(path);
        // minizip compares the names one by one from the first entry on; the 1 asks for a
        // case-sensitive match.
        if (unzLocateFile(file, sought.c_str(), 1) != UNZ_OK) throw std::runtime_error("not found");
        unzClose(file);
    }
}

} // namespace

// The iteration count is fixed at three, as one pass at the larger size inflates 512 MiB.
// Benchmarks run in the order of registration, which matters for maxRSS_MiB, since the peak
// carries over.
BENCHMARK(BM_ReadLargeEntry_MinizipStdio)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLargeEntry_Tessim)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Walk_MinizipStdio)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk_Tessim)->Arg(100000)->Unit(benchmark::kMillisecond);
// The argument is the entry count and also selects the corpus: 20000 here gives an archive
// separate from the 100000 used by the others.
BENCHMARK(BM_LookupEveryEntryOnce_Tessim)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupNearTheEnd_MinizipStdio)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupNearTheEnd_Tessim)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupNearTheEnd_TessimIndexed)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
