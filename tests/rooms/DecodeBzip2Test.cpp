// bzip2 entries (method 12) through the reader's chain, with streams that libbz2 itself writes.

#include "DecodeCases.h"

#include <bzlib.h>

namespace {

using namespace tessim::test;

constexpr std::uint32_t methodBzip2 = 12;

Bytes bzip2(const Bytes& data, int blockSize)
{
    Bytes out(data.size() + data.size() / 100 + 600);
    auto size = static_cast<unsigned>(out.size());
    // libbz2 refuses a null source even for no bytes.
    char none = 0;
    char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                       static_cast<unsigned>(data.size()), blockSize, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

StoredEntry entryOf(Bytes stored, const Bytes& data)
{
    return {methodBzip2, 0, std::move(stored), data.size(), crcOf(data)};
}

TEST(DecodeBzip2Test, SoundStreamsComeOutWholeAndDamagedOnesFailEachInItsOwnWay)
{
    const Bytes text = compressibleBytes(250'000, 3);
    // More than one 100 kB block, so that a block boundary falls inside the data.
    const Bytes blocks = bzip2(text, 1);
    const Bytes empty = bzip2({}, 9);

    Bytes flipped = blocks;
    flipped[flipped.size() / 2] ^= 0x10;
    Bytes cut(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2));
    Bytes trailing = blocks;
    trailing.push_back(0);
    Bytes twoStreams = bzip2(toBytes("first"), 9);
    const Bytes second = bzip2(toBytes("second"), 9);
    twoStreams.insert(twoStreams.end(), second.begin(), second.end());

    StoredEntry saysLess = entryOf(blocks, text);
    stateOneByteLess(saysLess, text);
    StoredEntry saysMore = entryOf(blocks, text);
    saysMore.statedSize = text.size() + 1;
    StoredEntry wrongCrc = entryOf(blocks, text);
    wrongCrc.statedCrc ^= 1;
    const Bytes firstSecond = toBytes("firstsecond");

    expectOutcomes({
        {"several blocks", entryOf(blocks, text), Outcome::Sound, text},
        {"nothing compressed", entryOf(empty, {}), Outcome::Sound, {}},
        {"random data, which bzip2 leaves larger", entryOf(bzip2(randomBytes(70'000, 4), 9), randomBytes(70'000, 4)),
         Outcome::Sound, randomBytes(70'000, 4)},
        // The block's own CRC catches it before the data is handed out as good.
        {"a bit flipped inside a block", entryOf(flipped, text), Outcome::Corrupt, {}},
        {"cut in the middle", entryOf(cut, text), Outcome::EndsEarly, {}},
        {"a stored byte after the stream", entryOf(trailing, text), Outcome::NotEnding, {}},
        // The format has one stream per entry; a second is not read as more of the data.
        {"a second stream after the first", {methodBzip2, 0, twoStreams, firstSecond.size(), crcOf(firstSecond)},
         Outcome::EndsEarly, {}},
        {"not bzip2 at all", entryOf(randomBytes(5000, 5), text), Outcome::BrokenData, {}},
        {"no stored bytes", entryOf({}, text), Outcome::EndsEarly, {}},
        {"the archive states one byte less", saysLess, Outcome::RunsPast, {}},
        {"the archive states one byte more", saysMore, Outcome::EndsEarly, {}},
        {"the archive states another CRC", wrongCrc, Outcome::CrcMismatch, {}},
    });
}

} // namespace
