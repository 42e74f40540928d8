#pragma once

// Reading one entry's stored bytes through the real chain of stages (decode → size-and-CRC
// check → the exact end), as the reader does, for the tests of the codecs beyond deflate.

#include <archive/codec/Codec_p.h>
#include <archive/codec/DataCheck_p.h>
#include <archive/stages/EntryStages_p.h>

#include "StageDoubles.h"

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

namespace tessim::test {

/// What became of an entry's stored bytes.
enum class Outcome {
    /// The data came out whole and every check passed.
    Sound,
    /// Reading failed with the codecs' number for broken data.
    BrokenData,
    /// Reading failed because the stream asks for more memory than a decoder may take.
    NoMemory,
    /// The data stopped before the stated size.
    EndsEarly,
    /// The stated size was reached but the compressed stream goes on, or stored bytes follow it.
    NotEnding,
    /// The stream gives more data than the stated size.
    RunsPast,
    /// The bytes came out, but their CRC is not the stated one.
    CrcMismatch,
    /// Either of the two above: whether the stream's own check or the entry's CRC sees damage
    /// first depends on where it lies and on how the reads are cut.
    Corrupt,
    /// Broken data or not ending: a stream that goes on past the stated size without a marker
    /// is seen as one or the other depending on how much of it the decoder has taken.
    Unfinished,
};

inline const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Sound: return "sound";
    case Outcome::BrokenData: return "broken data";
    case Outcome::NoMemory: return "no memory";
    case Outcome::EndsEarly: return "ends early";
    case Outcome::NotEnding: return "not ending";
    case Outcome::RunsPast: return "runs past";
    case Outcome::CrcMismatch: return "CRC mismatch";
    case Outcome::Corrupt: return "corrupt";
    case Outcome::Unfinished: return "unfinished";
    }
    return "?";
}

inline std::uint32_t crcOf(const Bytes& data)
{
    return static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

/// One entry for decodeEntry: its method, flags and stored bytes, and what the archive states.
struct StoredEntry {
    std::uint32_t method = 0;
    std::uint32_t flags = 0;
    Bytes stored;
    std::uint64_t statedSize = 0;
    std::uint32_t statedCrc = 0;
};

/// Makes the archive state one byte less than `data` has, with the CRC of the shorter data, so
/// that only the stream's length is wrong.
inline void stateOneByteLess(StoredEntry& entry, const Bytes& data)
{
    entry.statedSize = data.size() - 1;
    entry.statedCrc = crcOf(Bytes(data.begin(), data.end() - 1));
}

struct Decoded {
    Outcome outcome = Outcome::Sound;
    Bytes data;
};

/// Reads the entry as the reader does, in reads of `readPiece` from a source that gives at most
/// `sourcePiece` bytes at a time (the archive file's reads).
inline Decoded decodeEntry(const StoredEntry& entry, std::size_t readPiece = 65536,
                           std::size_t sourcePiece = static_cast<std::size_t>(-1))
{
    detail::CEntryFacts facts;
    facts.method = entry.method;
    facts.flags = entry.flags;
    facts.crc = entry.statedCrc;
    facts.compressedSize = entry.stored.size();
    facts.uncompressedSize = entry.statedSize;
    CBytesSource source(entry.stored, sourcePiece);
    detail::CReadChain chain;
    Decoded decoded;
    const detail::CStageResult opened = chain.open(facts, source, nullptr);
    EXPECT_TRUE(opened.ok()) << opened.code << " " << opened.why;
    Bytes buffer(readPiece);
    for (;;) {
        const std::int64_t got = chain.read(buffer.data(), buffer.size());
        if (got < 0) {
            decoded.outcome = got == detail::codec::failureNoMemory ? Outcome::NoMemory : Outcome::BrokenData;
            EXPECT_TRUE(got == detail::codec::failureNoMemory || got == detail::codec::failureBrokenData) << got;
            return decoded;
        }
        decoded.data.insert(decoded.data.end(), buffer.begin(), buffer.begin() + got);
        if (static_cast<std::size_t>(got) < buffer.size()) break;
    }
    const detail::CStageResult verdict = chain.verdict();
    if (verdict.ok()) return decoded;
    if (verdict.why == detail::codec::endedEarlyText) decoded.outcome = Outcome::EndsEarly;
    else if (verdict.why == detail::codec::notEndingText) decoded.outcome = Outcome::NotEnding;
    else if (verdict.why == detail::codec::runsPastText) decoded.outcome = Outcome::RunsPast;
    else if (verdict.why == detail::codec::crcMismatchText) decoded.outcome = Outcome::CrcMismatch;
    else if (verdict.code == detail::codec::failureBrokenData) decoded.outcome = Outcome::BrokenData;
    else if (verdict.code == detail::codec::failureNoMemory) decoded.outcome = Outcome::NoMemory;
    else ADD_FAILURE() << "unexpected verdict " << verdict.code << " " << verdict.why;
    return decoded;
}

/// One case of a codec's table: an entry and what reading it must give.
struct DecodeCase {
    std::string label;
    StoredEntry entry;
    Outcome expected;
    /// For a sound case, the data that must come out.
    Bytes data;
};

/// Runs every case in several read and source sizes: a codec must not depend on how its input
/// and output are cut.
inline void expectOutcomes(const std::vector<DecodeCase>& cases)
{
    for (const DecodeCase& c : cases) {
        for (const auto& [readPiece, sourcePiece] :
             {std::pair<std::size_t, std::size_t>{65536, static_cast<std::size_t>(-1)}, {1, 7}, {4093, 1}}) {
            if (readPiece == 1 && c.entry.statedSize > 100'000) continue;
            Decoded decoded = decodeEntry(c.entry, readPiece, sourcePiece);
            if (c.expected == Outcome::Corrupt
                && (decoded.outcome == Outcome::BrokenData || decoded.outcome == Outcome::CrcMismatch))
                decoded.outcome = Outcome::Corrupt;
            if (c.expected == Outcome::Unfinished
                && (decoded.outcome == Outcome::BrokenData || decoded.outcome == Outcome::NotEnding))
                decoded.outcome = Outcome::Unfinished;
            EXPECT_STREQ(outcomeName(decoded.outcome), outcomeName(c.expected))
                << c.label << " (reads of " << readPiece << ", source pieces of " << sourcePiece << ")";
            if (c.expected == Outcome::Sound) {
                EXPECT_TRUE(decoded.data == c.data) << c.label;
            }
        }
    }
}

} // namespace tessim::test
