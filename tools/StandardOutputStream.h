#pragma once

// Standard output as a framework stream, for `create -`: an archive written to a pipe or a file
// that the shell opened.

#include <framework/Base.h>
#include <framework/Streams.h>

#include <cstdint>

namespace tessim::tool {

/// Writes to standard output in binary (setStandardOutputBinary), forward only: it cannot seek,
/// tell its length or be read, which CZipWriter's stream constructor does not ask of it. A write
/// that fails throws CFileSystemError (NoSpace when the device is full, else IOFailed) with the
/// system's reason. Closing flushes; standard output itself stays open.
class CStandardOutputStream final : public vesk::CBase, public virtual vesk::IOutStream {
public:
    CStandardOutputStream();

    std::int64_t getLength() override { return -1; }
    std::int64_t getPosition() override { return position; }
    vesk::CURI getURI() override;
    void setPosition(std::int64_t position) override;
    void control(int command, void* argument) override;
    void close() override;

    void write(const void* data, std::int32_t size, int option) override;
    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override;
    vesk::P<vesk::IWriteBarrier> flushWithBarrier() override;
    void flush() override;
    void setLength(std::int64_t length) override;

private:
    [[noreturn]] void fail(int error) const;

    std::int64_t position = 0;
};

} // namespace tessim::tool
