// The corpora that bench/compare measures on, generated the same, byte for byte, on every run
// and every machine: the only randomness is a fixed-seed mt19937, whose output the C++ standard
// fixes, mapped to choices here rather than through the library's distributions, which it does
// not fix.
//
//   bench_corpus text FILE MEBIBYTES     mixed text that deflates about 3:1
//   bench_corpus tree DIR COUNT          COUNT files like a system's C headers, in a tree
//   bench_corpus many ARCHIVE COUNT      an archive of COUNT small deflated entries
//
// Files get a fixed modification time, so that archives made from them are deterministic too.

#include <zip.h>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/// 2024-01-01 12:00:00 UTC; even seconds, as the ZIP format stores them.
constexpr std::time_t fixedTime = 1704110400;

/// Deterministic choices on a fixed-seed generator.
class CChooser {
public:
    explicit CChooser(std::uint32_t seed) : generator(seed) {}

    std::uint32_t next() { return static_cast<std::uint32_t>(generator()); }
    /// Uniform in [0, bound).
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>((std::uint64_t{next()} * bound) >> 32); }
    /// Uniform in [0, 1).
    double unit() { return next() / 4294967296.0; }
    /// Roughly Zipf-distributed ranks in [0, bound): small ranks are common, as words in text.
    std::uint32_t zipf(std::uint32_t bound)
    {
        const double rank = std::exp(unit() * std::log(static_cast<double>(bound) + 1.0)) - 1.0;
        return std::min<std::uint32_t>(static_cast<std::uint32_t>(rank), bound - 1);
    }

private:
    std::mt19937 generator;
};

/// A vocabulary of made-up words, the same for every generator that asks.
const std::vector<std::string>& vocabulary()
{
    static const std::vector<std::string> words = [] {
        static const char* const syllables[] = {"ar", "chi", "ve", "en", "try", "stre", "am", "de", "fla", "te",
                                                "zip", "cen", "tral", "di", "rec", "to", "ry", "hea", "der", "lo",
                                                "cal", "fi", "le", "na", "me", "com", "pre", "ss", "io", "n",
                                                "da", "ta", "buf", "fer", "si", "ze", "of", "in", "ex", "it"};
        CChooser chooser(7u);
        std::vector<std::string> list;
        for (int i = 0; i < 4096; ++i) {
            std::string word;
            const std::uint32_t parts = 1 + chooser.below(4);
            for (std::uint32_t p = 0; p < parts; ++p) word += syllables[chooser.below(40)];
            list.push_back(word);
        }
        return list;
    }();
    return words;
}

/// Appends one line of prose, code or numbers to `out`.
void appendLine(CChooser& chooser, std::string& out)
{
    const std::vector<std::string>& words = vocabulary();
    const std::uint32_t kind = chooser.below(10);
    if (kind < 6) {
        // prose
        const std::uint32_t count = 4 + chooser.below(12);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i > 0) out += ' ';
            out += words[chooser.zipf(4096)];
        }
        out += chooser.below(3) == 0 ? ",\n" : ".\n";
    } else if (kind < 8) {
        // code
        out += "    ";
        out += words[chooser.zipf(512)];
        out += "_";
        out += words[chooser.zipf(4096)];
        out += " = ";
        out += std::to_string(chooser.below(100000));
        out += chooser.below(2) == 0 ? "; /* " : "; // ";
        out += words[chooser.zipf(4096)];
        out += chooser.below(2) == 0 ? " */\n" : "\n";
    } else if (kind < 9) {
        // numbers
        char text[96];
        std::snprintf(text, sizeof text, "%08x %6u %5.3f %u\n", chooser.next(), chooser.below(1000000),
                      chooser.unit() * 100.0, chooser.below(65536));
        out += text;
    } else {
        // noise that deflate cannot shrink much
        const std::uint32_t count = 8 + chooser.below(48);
        for (std::uint32_t i = 0; i < count; ++i) out += static_cast<char>('!' + chooser.below(94));
        out += '\n';
    }
}

/// C-header-like text: guards, defines, declarations and comments.
void appendHeaderLine(CChooser& chooser, std::string& out)
{
    const std::vector<std::string>& words = vocabulary();
    const std::uint32_t kind = chooser.below(8);
    char text[256];
    switch (kind) {
    case 0:
    case 1:
        std::snprintf(text, sizeof text, "#define %s_%s %u\n", words[chooser.zipf(256)].c_str(),
                      words[chooser.zipf(4096)].c_str(), chooser.below(4096));
        out += text;
        break;
    case 2:
    case 3:
        std::snprintf(text, sizeof text, "extern int %s_%s (struct %s *, const char *, size_t) __THROW;\n",
                      words[chooser.zipf(256)].c_str(), words[chooser.zipf(4096)].c_str(),
                      words[chooser.zipf(512)].c_str());
        out += text;
        break;
    case 4:
        std::snprintf(text, sizeof text, "  unsigned long int %s; /* %s %s */\n", words[chooser.zipf(4096)].c_str(),
                      words[chooser.zipf(4096)].c_str(), words[chooser.zipf(4096)].c_str());
        out += text;
        break;
    default:
        out += "/* ";
        appendLine(chooser, out);
        out.pop_back();
        out += " */\n";
        break;
    }
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
}

void writeFile(const std::string& path, const std::string& data)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot create " + path);
    if (std::fwrite(data.data(), 1, data.size(), file) != data.size() || std::fclose(file) != 0)
        fail("cannot write " + path);
    const utimbuf times{fixedTime, fixedTime};
    if (utime(path.c_str(), &times) != 0) fail("cannot set the time of " + path);
}

void makeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create " + path);
}

void makeText(const std::string& path, long mebibytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot create " + path);
    CChooser chooser(20240601u);
    const std::uint64_t total = static_cast<std::uint64_t>(mebibytes) << 20;
    std::uint64_t written = 0;
    std::string chunk;
    while (written < total) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) appendLine(chooser, chunk);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - written));
        if (std::fwrite(chunk.data(), 1, take, file) != take) fail("cannot write " + path);
        written += take;
    }
    if (std::fclose(file) != 0) fail("cannot write " + path);
    const utimbuf times{fixedTime, fixedTime};
    if (utime(path.c_str(), &times) != 0) fail("cannot set the time of " + path);
}

/// `count` files below `root` in about count/20 directories two and three levels deep, with
/// sizes spread like headers' (median about 5 KiB, a few of several hundred).
void makeTree(const std::string& root, long count)
{
    makeDirectory(root);
    const std::vector<std::string>& words = vocabulary();
    CChooser chooser(4242u);
    const long directories = std::max(1L, count / 20);
    std::vector<std::string> paths;
    for (long d = 0; d < directories; ++d) {
        std::string top = root + "/" + words[d % 97 + 100] + std::to_string(d / 97);
        makeDirectory(top);
        if (d % 3 == 0) {
            top += "/" + words[d % 31 + 300];
            makeDirectory(top);
        }
        paths.push_back(top);
    }
    std::string data;
    for (long i = 0; i < count; ++i) {
        // log2 of the size uniform-ish around 12.3 (5 KiB), from 8 (256 B) to 19 (512 KiB)
        const double exponent = 8.0 + 11.0 * (chooser.unit() + chooser.unit() + chooser.unit()) / 3.0;
        const std::size_t size = static_cast<std::size_t>(std::exp2(exponent));
        data.clear();
        data += "#ifndef _GUARD_" + std::to_string(i) + "_H\n#define _GUARD_" + std::to_string(i) + "_H 1\n";
        while (data.size() < size) appendHeaderLine(chooser, data);
        data += "#endif\n";
        const std::string& directory = paths[static_cast<std::size_t>(i % directories)];
        writeFile(directory + "/" + words[chooser.below(4096)] + "_" + std::to_string(i) + ".h", data);
    }
}

void check(int result, const char* what)
{
    if (result != ZIP_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

void putLittleEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

/// minizip 1.1 writes the Zip64 end records only for archives beyond 4 GiB, so an archive of
/// 65 535 entries or more would say 65 535 and hold the true count nowhere, which Info-ZIP and
/// others then report. The records are put in front of the end record here, as a newer minizip
/// writes them.
void addZip64End(const std::string& path, std::uint64_t entries)
{
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) fail("cannot open " + path);
    unsigned char end[22];
    if (std::fseek(file, -22, SEEK_END) != 0 || std::fread(end, 1, sizeof end, file) != sizeof end)
        fail("cannot read the end record of " + path);
    const auto field = [&end](int at, int width) {
        std::uint64_t value = 0;
        for (int i = width; i-- > 0;) value = (value << 8) | end[at + i];
        return value;
    };
    if (field(0, 4) != 0x06054b50) throw std::runtime_error("no end record at the end of " + path);
    const std::uint64_t directorySize = field(12, 4);
    const std::uint64_t directoryOffset = field(16, 4);
    const std::uint64_t zip64EndOffset = directoryOffset + directorySize;
    std::string records;
    putLittleEndian(records, 0x06064b50, 4);
    putLittleEndian(records, 44, 8);
    putLittleEndian(records, 45, 2);
    putLittleEndian(records, 45, 2);
    putLittleEndian(records, 0, 4);
    putLittleEndian(records, 0, 4);
    putLittleEndian(records, entries, 8);
    putLittleEndian(records, entries, 8);
    putLittleEndian(records, directorySize, 8);
    putLittleEndian(records, directoryOffset, 8);
    putLittleEndian(records, 0x07064b50, 4);
    putLittleEndian(records, 0, 4);
    putLittleEndian(records, zip64EndOffset, 8);
    putLittleEndian(records, 1, 4);
    putLittleEndian(records, 0x06054b50, 4);
    putLittleEndian(records, 0, 4);
    putLittleEndian(records, 0xFFFF, 2);
    putLittleEndian(records, 0xFFFF, 2);
    putLittleEndian(records, directorySize, 4);
    putLittleEndian(records, directoryOffset, 4);
    putLittleEndian(records, 0, 2);
    if (std::fseek(file, static_cast<long>(zip64EndOffset), SEEK_SET) != 0
        || std::fwrite(records.data(), 1, records.size(), file) != records.size() || std::fclose(file) != 0)
        fail("cannot write the end records of " + path);
}

/// An archive of `count` small entries (30 to 400 bytes of text, level 6), named as files in
/// 100 directories of two levels.
void makeMany(const std::string& path, long count)
{
    const std::string partial = path + ".partial";
    zipFile zip = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) fail("cannot create " + partial);
    CChooser chooser(99u);
    std::string data;
    const long perDirectory = std::max(1L, count / 100);
    for (long i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "dir%03ld/sub/file%06ld.txt", i / perDirectory, i);
        data.clear();
        const std::size_t size = 30 + chooser.below(370);
        while (data.size() < size) appendLine(chooser, data);
        data.resize(size);
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 1, 0, 2024};
        check(zipOpenNewFileInZip64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0),
              "zipOpenNewFileInZip64");
        check(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), "zipWriteInFileInZip");
        check(zipCloseFileInZip(zip), "zipCloseFileInZip");
    }
    check(zipClose(zip, nullptr), "zipClose");
    if (count >= 0xFFFF) addZip64End(partial, static_cast<std::uint64_t>(count));
    if (std::rename(partial.c_str(), path.c_str()) != 0) fail("cannot rename " + partial);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (argc == 4 && command == "text") {
            makeText(argv[2], std::atol(argv[3]));
        } else if (argc == 4 && command == "tree") {
            makeTree(argv[2], std::atol(argv[3]));
        } else if (argc == 4 && command == "many") {
            makeMany(argv[2], std::atol(argv[3]));
        } else {
            std::fprintf(stderr, "usage: bench_corpus text FILE MEBIBYTES | tree DIR COUNT | many ARCHIVE COUNT\n");
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
