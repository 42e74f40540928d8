// The codec room: the table, the codecs as stages, and the size-and-CRC check, with the real
// engines of this build (zlib, and ISA-L where CMake chose it) and zlib as the judge of what they
// write.

#include <archive/codec/CodecStages_p.h>
#include <archive/codec/CodecTable_p.h>
#include <archive/codec/DataCheck_p.h>

#include "StageDoubles.h"

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tessim::detail;
using namespace tessim::detail::codec;

using tessim::test::Bytes;
using tessim::test::CBytesSink;
using tessim::test::CBytesSource;

Bytes sampleText(std::size_t size)
{
    std::mt19937 random(42);
    const std::string words[] = {"inflate ", "deflate ", "central ", "directory ", "\n"};
    Bytes out;
    while (out.size() < size) {
        const std::string& w = words[random() % 5];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

Bytes encode(std::uint32_t method, const Bytes& data, std::size_t writePiece, int level = 6)
{
    CEncoderSettings settings;
    settings.level = level;
    std::unique_ptr<CCodec> encoder = makeEncoder(method, settings);
    EXPECT_TRUE(encoder);
    EXPECT_EQ(encoder->start(), 0);
    CBytesSink sink;
    CEncodeStage stage(*encoder, sink);
    for (std::size_t at = 0; at < data.size(); at += writePiece)
        EXPECT_EQ(stage.write(data.data() + at, std::min(writePiece, data.size() - at)), 0);
    EXPECT_EQ(stage.finish(), 0);
    EXPECT_EQ(sink.finished, 1);
    return sink.bytes;
}

/// zlib's own one-shot inflate of a raw deflate stream: what every reader makes of it.
Bytes zlibInflate(const Bytes& stored, std::size_t size)
{
    Bytes out(size + 1);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = const_cast<Bytef*>(stored.data());
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

Bytes decodeAll(std::uint32_t method, const Bytes& stored, std::size_t readPiece, std::int64_t& last,
                std::uint64_t statedSize = 0)
{
    std::unique_ptr<CCodec> decoder = makeDecoder(method);
    EXPECT_TRUE(decoder);
    // As the reader tells it: the flags that the encoder's entries carry, and the size.
    decoder->describe({encodedFlags(method), statedSize});
    EXPECT_EQ(decoder->start(), 0);
    CBytesSource source(stored, 1000);
    Bytes input(4096);
    CDecodeStage stage(source, *decoder, input);
    Bytes out;
    std::vector<unsigned char> buffer(readPiece);
    for (;;) {
        last = stage.read(buffer.data(), buffer.size());
        if (last <= 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + last);
        if (static_cast<std::size_t>(last) < buffer.size()) break;
    }
    return out;
}

TEST(CodecTableTest, ReadsTheMethodsOfItsLibrariesAndNamesThemForAnythingElse)
{
    for (std::uint32_t method : {0u, 8u, 12u, 14u, 93u, 95u}) {
        EXPECT_EQ(canDecode(method), tessim::test::buildReads(method)) << method;
        EXPECT_EQ(makeDecoder(method) != nullptr, tessim::test::buildReads(method)) << method;
    }
    for (std::uint32_t method : {1u, 9u, 98u, 99u, 200u}) {
        EXPECT_FALSE(canDecode(method)) << method;
        EXPECT_EQ(makeDecoder(method), nullptr) << method;
    }
    const struct {
        std::uint32_t method;
        const char* start;
    } texts[] = {
        {9, "The entry's compression method 9 (Deflate64) is not supported; only stored (0)"},
        {98, "The entry's compression method 98 (PPMd) is not supported; only stored (0)"},
        {200, "The entry's compression method 200 is not supported; only stored (0)"},
    };
    for (const auto& text : texts)
        EXPECT_EQ(unsupportedMethodText(text.method).rfind(text.start, 0), 0u) << unsupportedMethodText(text.method);
    bool all = true;
    for (unsigned method : {12u, 14u, 93u, 95u}) all = all && tessim::test::buildReads(method);
    if (all) {
        EXPECT_EQ(unsupportedMethodText(9), "The entry's compression method 9 (Deflate64) is not supported; only "
                                            "stored (0), deflate (8), bzip2 (12), LZMA (14), zstd (93) and xz (95) are.");
    }
    // A build without a method's library still names the method.
    if (!tessim::test::buildReads(12)) {
        EXPECT_EQ(unsupportedMethodText(12).rfind("The entry's compression method 12 (bzip2) is not supported", 0), 0u);
    }
}

// The engines that CMake chose for this build (TESSIM_INFLATE, TESSIM_DEFLATE) are the ones
// that the table hands out: ISA-L's deflate for levels 1 and 2 only, and only for the raw,
// full-window, default-strategy streams whose kind zlib would make too.
TEST(CodecTableTest, PicksTheConfiguredEngineForEachLevel)
{
    const std::string inflateEngine = TESSIM_TEST_INFLATE_ENGINE;
    const std::string fastDeflateEngine = TESSIM_TEST_DEFLATE_ENGINE;
    EXPECT_EQ(decoderEngine(Z_DEFLATED), inflateEngine);
    CEncoderSettings settings;
    for (int level = -1; level <= 9; ++level) {
        settings.level = level;
        const std::string expected = level == 1 || level == 2 ? fastDeflateEngine : "zlib";
        EXPECT_EQ(encoderEngine(Z_DEFLATED, settings), expected) << "level " << level;
        // Only what zlib compresses may be left to minizip, which compresses with zlib.
        EXPECT_EQ(minizipEncodesAlike(Z_DEFLATED, settings), expected == "zlib") << "level " << level;
    }
    settings.level = 1;
    settings.strategy = Z_HUFFMAN_ONLY;
    EXPECT_EQ(encoderEngine(Z_DEFLATED, settings), "zlib");
    settings.strategy = Z_DEFAULT_STRATEGY;
    settings.windowBits = -12;
    EXPECT_EQ(encoderEngine(Z_DEFLATED, settings), "zlib");
    EXPECT_TRUE(minizipEncodesAlike(0, settings)) << "stored";
    EXPECT_FALSE(minizipEncodesAlike(12, settings)) << "a method that cannot be written";
}

struct RoundTrip {
    std::uint32_t method;
    std::size_t size;
    std::size_t writePiece;
    std::size_t readPiece;
};

class CodecRoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTripTest, WhatIsEncodedDecodesToTheSameBytes)
{
    const RoundTrip& c = GetParam();
    if (!tessim::test::buildReads(c.method)) GTEST_SKIP() << "this build has no method " << c.method;
    EXPECT_TRUE(canEncode(c.method));
    const Bytes data = sampleText(c.size);
    const Bytes stored = encode(c.method, data, c.writePiece);
    // zlib's own one-shot inflate agrees with what the stage wrote.
    if (c.method == Z_DEFLATED) {
        EXPECT_EQ(zlibInflate(stored, data.size()), data);
    }
    std::int64_t last = 0;
    EXPECT_EQ(decodeAll(c.method, stored, c.readPiece, last, data.size()), data);
    EXPECT_GE(last, 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, CodecRoundTripTest,
                         testing::Values(RoundTrip{0, 0, 1, 7}, RoundTrip{0, 100'000, 333, 4096},
                                         RoundTrip{Z_DEFLATED, 0, 1, 7},
                                         RoundTrip{Z_DEFLATED, 1, 1, 1},
                                         RoundTrip{Z_DEFLATED, 300'000, 70'000, 65'536},
                                         RoundTrip{Z_DEFLATED, 300'000, 1, 100'000},
                                         // The methods whose encoders their libraries give.
                                         RoundTrip{12, 0, 1, 7}, RoundTrip{12, 1, 1, 1},
                                         RoundTrip{12, 1'000'000, 70'000, 65'536},
                                         RoundTrip{12, 300'000, 1, 100'000}, RoundTrip{14, 0, 1, 7},
                                         RoundTrip{14, 1, 1, 1}, RoundTrip{14, 300'000, 70'000, 65'536},
                                         RoundTrip{14, 300'000, 1, 100'000}, RoundTrip{93, 0, 1, 7},
                                         RoundTrip{93, 1, 1, 1}, RoundTrip{93, 300'000, 70'000, 65'536},
                                         RoundTrip{93, 300'000, 1, 100'000}, RoundTrip{95, 0, 1, 7},
                                         RoundTrip{95, 1, 1, 1}, RoundTrip{95, 300'000, 70'000, 65'536},
                                         RoundTrip{95, 300'000, 1, 100'000}));

// Every level, whichever engine the table gives for it: text that compresses, and random bytes
// that do not (stored blocks), written in pieces and at once; zlib inflates each to the data, and
// so does this build's decoder.
class DeflateLevelTest : public testing::TestWithParam<int> {};

TEST_P(DeflateLevelTest, WhatEachLevelWritesInflatesToTheData)
{
    Bytes data = sampleText(1'500'000);
    std::mt19937 random(7);
    for (int i = 0; i < 200'000; ++i) data.push_back(static_cast<unsigned char>(random()));
    const Bytes more = sampleText(300'000);
    data.insert(data.end(), more.begin(), more.end());
    for (std::size_t writePiece : {std::size_t(1) << 30, std::size_t(65'537), std::size_t(1000)}) {
        SCOPED_TRACE("write piece " + std::to_string(writePiece));
        const Bytes stored = encode(Z_DEFLATED, data, writePiece, GetParam());
        EXPECT_EQ(zlibInflate(stored, data.size()), data);
        std::int64_t last = 0;
        EXPECT_EQ(decodeAll(Z_DEFLATED, stored, 65'536, last), data);
        EXPECT_GE(last, 0);
        if (GetParam() != 0) {
            EXPECT_LT(stored.size(), data.size() / 2);
        }
    }
}

// Entries too short for ISA-L to win (below 2 KiB at level 1, 32 KiB at level 2) are deflated
// by zlib byte for byte as zlib deflates them alone, at every level and in either build; longer
// ones, whichever engine takes them, inflate to the data, around both limits and in any pieces.
TEST_P(DeflateLevelTest, ShortEntriesAreZlibsOwnAndEveryLengthRoundTrips)
{
    const Bytes text = sampleText(100'000);
    for (std::size_t size : {0, 1, 700, 2047, 2048, 2049, 32767, 32768, 32769, 100'000}) {
        const Bytes data(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
        for (std::size_t writePiece : {std::size_t(1), std::size_t(1000), std::size_t(1) << 20}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, write piece " + std::to_string(writePiece));
            const Bytes stored = encode(Z_DEFLATED, data, writePiece, GetParam());
            EXPECT_EQ(zlibInflate(stored, data.size()), data);
            std::int64_t last = 0;
            EXPECT_EQ(decodeAll(Z_DEFLATED, stored, 4096, last), data);
            if (size < 2048) {
                Bytes alone(compressBound(static_cast<uLong>(size)) + 64);
                z_stream z{};
                ASSERT_EQ(deflateInit2(&z, GetParam(), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
                z.next_in = const_cast<Bytef*>(data.data());
                z.avail_in = static_cast<uInt>(size);
                z.next_out = alone.data();
                z.avail_out = static_cast<uInt>(alone.size());
                ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
                alone.resize(z.total_out);
                deflateEnd(&z);
                EXPECT_EQ(stored, alone);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DeflateLevelTest, testing::Range(-1, 10));

// The stored data of an entry must end where its deflate stream does: bytes after the stream,
// however few and however the archive's reads split them, are left over, never taken for part of
// the stream (ISA-L reads up to eight bytes ahead into its bit buffer).
TEST(DecodeStageTest, BytesAfterTheStreamAreLeftOverHoweverTheReadsFall)
{
    const Bytes data = sampleText(200'000);
    const Bytes stream = encode(Z_DEFLATED, data, 1 << 20);
    for (std::size_t extra : {0, 1, 3, 7, 8, 9, 40}) {
        Bytes stored = stream;
        stored.insert(stored.end(), extra, 0xA5);
        for (std::size_t sourcePiece : {std::size_t(1), std::size_t(5), std::size_t(4096), stored.size()}) {
            for (std::size_t inputSize : {std::size_t(4096), std::size_t(256 * 1024)}) {
                SCOPED_TRACE("extra " + std::to_string(extra) + ", source piece " + std::to_string(sourcePiece)
                             + ", input " + std::to_string(inputSize));
                std::unique_ptr<CCodec> decoder = makeDecoder(Z_DEFLATED);
                ASSERT_EQ(decoder->start(), 0);
                CBytesSource source(stored, sourcePiece);
                Bytes input(inputSize);
                CDecodeStage stage(source, *decoder, input);
                Bytes out(data.size() + 10);
                ASSERT_EQ(stage.read(out.data(), out.size()), static_cast<std::int64_t>(data.size()));
                out.resize(data.size());
                EXPECT_EQ(out, data);
                EXPECT_EQ(stage.endsExactly(), extra == 0 ? 1 : 0);
            }
        }
    }
}

TEST(DecodeStageTest, ATruncatedDeflateStreamEndsShortAndBrokenDataIsAnError)
{
    const Bytes data = sampleText(200'000);
    Bytes stored = encode(Z_DEFLATED, data, 4096);
    Bytes cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
    std::int64_t last = 0;
    const Bytes partial = decodeAll(Z_DEFLATED, cut, 8192, last);
    EXPECT_GE(last, 0) << "a cut stream is not broken data, it just stops";
    EXPECT_LT(partial.size(), data.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));

    const Bytes garbage(5000, 0xFF); // block type 3 is invalid
    decodeAll(Z_DEFLATED, garbage, 8192, last);
    EXPECT_EQ(last, Z_DATA_ERROR);

    // A final stored block whose length and its complement disagree.
    const Bytes badStored = {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'};
    decodeAll(Z_DEFLATED, badStored, 8192, last);
    EXPECT_EQ(last, Z_DATA_ERROR);

    // Matches that reach back before the start of the data: deflated against a dictionary that
    // the reader does not have.
    Bytes dictionaryBound(data.size());
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&z, data.data(), 32768), Z_OK);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = 50'000;
    z.next_out = dictionaryBound.data();
    z.avail_out = static_cast<uInt>(dictionaryBound.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    dictionaryBound.resize(z.total_out);
    deflateEnd(&z);
    decodeAll(Z_DEFLATED, dictionaryBound, 8192, last);
    EXPECT_EQ(last, Z_DATA_ERROR);
}

TEST(DataCheckTest, JudgesSizeAndCrcOnlyOfDataReadToItsEnd)
{
    const Bytes data = sampleText(1000);
    const auto crc = static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    struct Case {
        const char* what;
        std::uint64_t statedSize;
        std::uint32_t statedCrc;
        std::size_t readUpTo;
        int code;
        const char* why;
    };
    const Case cases[] = {
        {"sound", 1000, crc, 5000, 0, ""},
        {"wrong CRC", 1000, crc ^ 1, 5000, resultCrcError, crcMismatchText},
        {"data ends before the stated size", 1200, crc, 5000, resultCrcError, endedEarlyText},
        {"stated size reached: the rest is not read", 600, crc, 5000, resultCrcError, crcMismatchText},
        {"reader stopped early: no verdict", 1000, crc ^ 1, 500, 0, ""},
    };
    for (const Case& c : cases) {
        CBytesSource source(data, data.size());
        CDataCheck check(source, c.statedSize, c.statedCrc);
        std::vector<unsigned char> buffer(256);
        std::size_t total = 0;
        while (total < c.readUpTo) {
            const std::size_t ask = std::min(buffer.size(), c.readUpTo - total);
            const std::int64_t got = check.read(buffer.data(), ask);
            ASSERT_GE(got, 0) << c.what;
            total += static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < ask) break;
        }
        const CStageResult verdict = check.verdict();
        EXPECT_EQ(verdict.code, c.code) << c.what;
        EXPECT_EQ(verdict.why, c.why) << c.what;
    }
}

} // namespace
