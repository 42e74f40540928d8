// The codec room: the table, the codecs as stages, and the size-and-CRC check, with real zlib.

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

Bytes encode(std::uint32_t method, const Bytes& data, std::size_t writePiece)
{
    CEncoderSettings settings;
    settings.level = 6;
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
    if (c.method == Z_DEFLATED) {
        // zlib's own one-shot inflate agrees with what the stage wrote.
        Bytes check(data.size() + 1);
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
        z.next_in = const_cast<Bytef*>(stored.data());
        z.avail_in = static_cast<uInt>(stored.size());
        z.next_out = check.data();
        z.avail_out = static_cast<uInt>(check.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        check.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_EQ(check, data);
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
