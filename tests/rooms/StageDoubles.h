#pragma once

// Ends of a chain of stages for the rooms' tests: bytes in memory to read from and to write to.

#include <archive/stages/Stage_p.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessim::test {

using Bytes = std::vector<unsigned char>;

/// Gives bytes in pieces of at most `piece`. Only a piece as large as the data keeps the
/// stages' promise of short counts at the end alone; smaller ones stand for the archive file's
/// reads, which a decoder gathers.
class CBytesSource final : public detail::IReadStage {
public:
    explicit CBytesSource(Bytes bytes, std::size_t piece = static_cast<std::size_t>(-1))
        : bytes(std::move(bytes)), piece(piece)
    {
    }

    std::int64_t read(unsigned char* buffer, std::size_t size) override
    {
        const std::size_t take = std::min({size, piece, bytes.size() - at});
        if (take != 0) std::memcpy(buffer, bytes.data() + at, take);
        at += take;
        return static_cast<std::int64_t>(take);
    }

private:
    Bytes bytes;
    std::size_t piece;
    std::size_t at = 0;
};

/// Keeps what is written and counts the finishes.
class CBytesSink final : public detail::IWriteStage {
public:
    int write(const unsigned char* data, std::size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        return 0;
    }

    int finish() override
    {
        ++finished;
        return 0;
    }

    Bytes bytes;
    int finished = 0;
};

} // namespace tessim::test
