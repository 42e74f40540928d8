// LZMA (method 14) and xz (method 95) entries through the reader's chain, with streams that
// liblzma itself writes and headers changed where a case needs it.

#include "DecodeCases.h"

#include <lzma.h>

#include <cstring>

namespace {

using namespace tessim::test;

constexpr std::uint32_t methodLzma = 14;
constexpr std::uint32_t methodXz = 95;
// When this bit is set in an entry's flags, the raw LZMA stream is to be closed by an end marker.
// When it is clear, only the stated size tells where the data ends.
constexpr std::uint32_t flagEndMarker = 0x0002;

// Takes a stream whose encoder is already initialised, compresses all of `data` in one call, and
// ends the stream, so the caller must not use it again. One call is enough only because the buffer
// has room to spare: 300,000 bytes get 451,024. With too little room lzma_code would not return
// LZMA_STREAM_END and the expectation would fail.
Bytes runEncoder(lzma_stream& stream, const Bytes& data)
{
    Bytes out(data.size() + data.size() / 2 + 1024);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    // avail_out is what was left unused, so the difference is the length written.
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return out;
}

/// An entry's stored bytes as the format has them for method 14: the version, the properties'
/// size and the properties, then the raw stream, with or without its end marker.
Bytes zipLzma(const Bytes& data, bool endMarker, std::uint32_t dictionary = 1u << 20)
{
    // The preset fills the whole struct, so the dictionary size and the marker flag have to be set
    // after it. It returns true on failure, hence the EXPECT_FALSE.
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    options.dict_size = dictionary;
    options.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // The extended LZMA1 filter obeys ext_flags, so it can leave the end marker out, while the
    // plain one writes it every time. The LZMA_VLI_UNKNOWN element ends the filter list.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
    const Bytes raw = runEncoder(stream, data);

    // The properties are encoded from the same options as the raw stream, so the header matches
    // what the encoder used.
    lzma_filter plain{LZMA_FILTER_LZMA1, &options};
    std::uint32_t propertiesSize = 0;
    EXPECT_EQ(lzma_properties_size(&propertiesSize, &plain), LZMA_OK);
    // The size is a two-byte little-endian field. LZMA properties take 5 bytes, so the bytes are
    // 9, 20, 5, 0 and the raw stream starts at offset 9.
    Bytes out = {9, 20, static_cast<unsigned char>(propertiesSize), 0};
    out.resize(4 + propertiesSize);
    EXPECT_EQ(lzma_properties_encode(&plain, out.data() + 4), LZMA_OK);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

Bytes xz(const Bytes& data, lzma_check check = LZMA_CHECK_CRC64)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&stream, 6, check), LZMA_OK);
    return runEncoder(stream, data);
}

// The stated size and CRC come from `data`, not from `stored`, so a damaged stream still claims
// the size and CRC of the original.
StoredEntry entryOf(std::uint32_t method, std::uint32_t flags, Bytes stored, const Bytes& data)
{
    return {method, flags, std::move(stored), data.size(), crcOf(data)};
}

Bytes cutHalf(const Bytes& bytes)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
}

// `bytes` is a copy, so the stream passed in stays intact for other cases.
Bytes plus(Bytes bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

TEST(DecodeLzmaTest, TheEndMarkerFlagDecidesWhereTheStreamEnds)
{
    const Bytes text = compressibleBytes(300'000, 6);
    const Bytes withMarker = zipLzma(text, true);
    const Bytes withoutMarker = zipLzma(text, false);
    // A header that asks for a 4 GiB dictionary: the stream does not depend on it, and reading
    // it must not take the memory.
    Bytes hugeDictionary = withMarker;
    // Offset 4 holds the first property byte and offsets 5 to 8 the dictionary size, which becomes
    // 0xFFFFFFFF, one byte short of 4 GiB.
    std::memset(hugeDictionary.data() + 5, 0xFF, 4);
    Bytes propertiesSaySix = withMarker;
    // Offset 2 is the low byte of the properties' size, which was 5.
    propertiesSaySix[2] = 6;
    Bytes flipped = withMarker;
    flipped[flipped.size() / 3] ^= 0x55;
    StoredEntry saysLess = entryOf(methodLzma, 0, withoutMarker, text);
    stateOneByteLess(saysLess, text);
    StoredEntry saysLessWithMarker = entryOf(methodLzma, flagEndMarker, withMarker, text);
    stateOneByteLess(saysLessWithMarker, text);
    StoredEntry saysMore = entryOf(methodLzma, 0, withoutMarker, text);
    // The size becomes 300,001 while the CRC stays that of the 300,000 real bytes.
    saysMore.statedSize += 1;

    // Reads of one byte are skipped above 100,000 stated bytes, so here only the two empty entries
    // go through them. Outcomes other than Sound leave the data empty because it is compared for
    // sound cases alone.
    expectOutcomes({
        {"end marker, flag set", entryOf(methodLzma, flagEndMarker, withMarker, text), Outcome::Sound, text},
        {"no end marker, flag clear", entryOf(methodLzma, 0, withoutMarker, text), Outcome::Sound, text},
        {"an end marker, flag clear", entryOf(methodLzma, 0, withMarker, text), Outcome::BrokenData, {}},
        {"nothing compressed, end marker", entryOf(methodLzma, flagEndMarker, zipLzma({}, true), {}), Outcome::Sound,
         {}},
        {"nothing compressed, no end marker", entryOf(methodLzma, 0, zipLzma({}, false), {}), Outcome::Sound, {}},
        {"4 GiB dictionary asked for", entryOf(methodLzma, flagEndMarker, hugeDictionary, text), Outcome::Sound,
         text},
        // The flag promises a marker that is not there: the stream has no end.
        {"flag set, no end marker", entryOf(methodLzma, flagEndMarker, withoutMarker, text), Outcome::NotEnding, {}},
        {"properties of another size", entryOf(methodLzma, flagEndMarker, propertiesSaySix, text),
         Outcome::BrokenData, {}},
        {"only part of the header", entryOf(methodLzma, 0, Bytes(withMarker.begin(), withMarker.begin() + 6), text),
         Outcome::EndsEarly, {}},
        {"cut in the middle, end marker", entryOf(methodLzma, flagEndMarker, cutHalf(withMarker), text),
         Outcome::EndsEarly, {}},
        {"cut in the middle, no end marker", entryOf(methodLzma, 0, cutHalf(withoutMarker), text),
         Outcome::EndsEarly, {}},
        {"a stored byte after the stream", entryOf(methodLzma, flagEndMarker, plus(withMarker, {0}), text),
         Outcome::NotEnding, {}},
        {"a byte changed", entryOf(methodLzma, flagEndMarker, flipped, text), Outcome::Corrupt, {}},
        {"no end marker, the archive states one byte less", saysLess, Outcome::Unfinished, {}},
        {"end marker, the archive states one byte less", saysLessWithMarker, Outcome::RunsPast, {}},
        {"no end marker, the archive states one byte more", saysMore, Outcome::EndsEarly, {}},
    });
}

/// The start of an .xz stream whose one block asks for a dictionary of `dictionary` bytes: the
/// decoder learns what it needs from the block header, before any compressed byte.
Bytes xzAsking(std::uint32_t dictionary)
{
    Bytes out(LZMA_STREAM_HEADER_SIZE);
    lzma_stream_flags flags{};
    flags.version = 0;
    // The block below must name the same check as the stream header.
    flags.check = LZMA_CHECK_CRC32;
    EXPECT_EQ(lzma_stream_header_encode(&flags, out.data()), LZMA_OK);
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 0));
    options.dict_size = dictionary;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC32;
    // Unknown sizes are left out of the block header, so it can be encoded although no block data
    // exists.
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;
    block.filters = filters;
    // This call sets block.header_size, which both the resize and the encoding below rely on.
    EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
    const std::size_t at = out.size();
    out.resize(at + block.header_size);
    EXPECT_EQ(lzma_block_header_encode(&block, out.data() + at), LZMA_OK);
    // Filler, so that the input does not stop right behind the block header.
    out.resize(out.size() + 64, 0);
    return out;
}

TEST(DecodeXzTest, OneCheckedStreamPerEntryWithinTheMemoryBound)
{
    const Bytes text = compressibleBytes(300'000, 7);
    const Bytes sound = xz(text);
    Bytes flipped = sound;
    flipped[sound.size() / 2] ^= 0x01;
    StoredEntry saysLess = entryOf(methodXz, 0, sound, text);
    stateOneByteLess(saysLess, text);
    // The entry made from it below states the size and CRC of `text` alone, so the second stream
    // counts as stored bytes left over, not as missing data.
    const Bytes second = xz(toBytes("more"));

    // Without a check in the stream, the entry's own CRC is the only one left to verify the data.
    // The last case states the size of `text` only to fill the entry: decoding fails at the block
    // header, before any data comes out.
    expectOutcomes({
        {"CRC-64", entryOf(methodXz, 0, sound, text), Outcome::Sound, text},
        {"SHA-256", entryOf(methodXz, 0, xz(text, LZMA_CHECK_SHA256), text), Outcome::Sound, text},
        {"no check", entryOf(methodXz, 0, xz(text, LZMA_CHECK_NONE), text), Outcome::Sound, text},
        {"nothing compressed", entryOf(methodXz, 0, xz({}), {}), Outcome::Sound, {}},
        {"a byte changed", entryOf(methodXz, 0, flipped, text), Outcome::Corrupt, {}},
        {"cut in the middle", entryOf(methodXz, 0, cutHalf(sound), text), Outcome::EndsEarly, {}},
        {"a second stream after the first", entryOf(methodXz, 0, plus(sound, second), text), Outcome::NotEnding, {}},
        {"not xz at all", entryOf(methodXz, 0, randomBytes(4000, 8), text), Outcome::BrokenData, {}},
        {"the archive states one byte less", saysLess, Outcome::RunsPast, {}},
        {"a 1 GiB dictionary asked for", entryOf(methodXz, 0, xzAsking(1u << 30), text), Outcome::NoMemory, {}},
    });
}

} // namespace
