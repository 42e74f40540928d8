// zstd entries (method 93) through the reader's chain, with frames that libzstd itself writes
// and one header written by hand where libzstd would not write it.

#include "DecodeCases.h"

#include <zstd.h>

namespace {

using namespace tessim::test;

constexpr std::uint32_t methodZstd = 93;

Bytes zstd(const Bytes& data, bool checksum)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0)));
    Bytes out(ZSTD_compressBound(data.size()));
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    EXPECT_FALSE(ZSTD_isError(size));
    ZSTD_freeCCtx(context);
    out.resize(size);
    return out;
}

StoredEntry entryOf(Bytes stored, const Bytes& data)
{
    return {methodZstd, 0, std::move(stored), data.size(), crcOf(data)};
}

Bytes plus(Bytes bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

TEST(DecodeZstdTest, FramesComeOutWholeAndDamageOrHugeWindowsFail)
{
    const Bytes text = compressibleBytes(400'000, 9);
    const Bytes sound = zstd(text, true);
    Bytes flipped = sound;
    flipped[sound.size() / 2] ^= 0x20;
    const Bytes tail = toBytes("and a second frame");
    const Bytes both = plus(text, tail);
    // A skippable frame (magic 0x184D2A50, four bytes of length) between two data frames.
    const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3};
    // A frame header that asks for a 1 GiB window (window descriptor: exponent 20), followed by
    // its one empty raw block: nothing to decode, but a window past the bound.
    const Bytes hugeWindow = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 20 << 3, 0x01, 0x00, 0x00};
    StoredEntry saysLess = entryOf(sound, text);
    stateOneByteLess(saysLess, text);

    expectOutcomes({
        {"one frame with its checksum", entryOf(sound, text), Outcome::Sound, text},
        {"one frame without", entryOf(zstd(text, false), text), Outcome::Sound, text},
        {"nothing compressed", entryOf(zstd({}, true), {}), Outcome::Sound, {}},
        // zstd streams are frames one after another, as zstd's own tool writes and reads them.
        {"two frames", entryOf(plus(sound, zstd(tail, false)), both), Outcome::Sound, both},
        {"a skippable frame between two", entryOf(plus(plus(sound, skippable), zstd(tail, true)), both),
         Outcome::Sound, both},
        {"a byte changed", entryOf(flipped, text), Outcome::Corrupt, {}},
        {"cut in the middle", entryOf(Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2)), text),
         Outcome::EndsEarly, {}},
        {"cut inside the last frame's header", entryOf(plus(sound, {0x28, 0xB5}), text), Outcome::NotEnding, {}},
        {"a stored byte after the frame", entryOf(plus(sound, {0}), text), Outcome::BrokenData, {}},
        {"not zstd at all", entryOf(randomBytes(3000, 10), text), Outcome::BrokenData, {}},
        {"the archive states one byte less", saysLess, Outcome::RunsPast, {}},
        {"a 1 GiB window asked for", entryOf(hugeWindow, {}), Outcome::NoMemory, {}},
    });
}

} // namespace
