#pragma once

#include <framework/Base.h>
#include <framework/Buffer.h>
#include <framework/URI.h>

#include <cstdint>

namespace vesk {

/// What every stream has. Lengths and positions are signed 64-bit byte counts.
class VESK_API IStreamBase : public virtual IBase {
public:
    ~IStreamBase() override;

    /// The length in bytes; −1 when the stream cannot tell it.
    virtual std::int64_t getLength() = 0;
    /// The position in bytes from the start, where the next read or write happens.
    virtual std::int64_t getPosition() = 0;
    /// A copy of the stream's URI.
    virtual CURI getURI() = 0;
    /// Moves to an absolute position.
    virtual void setPosition(std::int64_t position) = 0;
    /// Stream-specific requests; `command` and `argument` are defined by each stream.
    virtual void control(int command, void* argument) = 0;
    /// Ends the stream; closing a closed stream does nothing.
    virtual void close() = 0;
};

/// A stream to read from. Buffer sizes are signed 32-bit counts.
class VESK_API IInStream : public virtual IStreamBase {
public:
    ~IInStream() override;

    /// Reads exactly `size` bytes; a shorter read throws CFileSystemError IOFailed whose cause is a
    /// CIOError UnexpectedEnd with an empty message and the property "uri".
    virtual void readFully(void* buffer, std::int32_t size) = 0;
    /// Reads up to `size` bytes and returns the count; a count below `size` means the end was
    /// reached.
    virtual std::int32_t read(void* buffer, std::int32_t size) = 0;
    /// Reads what is available without waiting, up to `size` bytes.
    virtual std::int32_t readAvailable(void* buffer, std::int32_t size) = 0;
    /// True when a read would not have to wait. Streams over files and archive entries never
    /// wait; only read's count tells the end.
    virtual bool isDataAvailable() = 0;
    /// True when the position has reached the end of the data.
    virtual bool isAtEnd() = 0;
    /// True when no more data will come; for files and archive entries the same as isAtEnd().
    virtual bool isEndOfStream() = 0;

protected:
    /// readFully in terms of read, with the failure described above.
    void readFullyThroughRead(void* buffer, std::int32_t size);
};

/// A promise that what was written before it reached its destination.
class VESK_API IWriteBarrier : public virtual IBase {
public:
    ~IWriteBarrier() override;
};

/// The barrier for streams whose writes have nothing left to wait for.
class VESK_API CDummyWriteBarrier : public CBase, public virtual IWriteBarrier {
public:
    ~CDummyWriteBarrier() override;
};

/// A stream to write to.
class VESK_API IOutStream : public virtual IStreamBase {
public:
    ~IOutStream() override;

    /// Options of write; the library passes None.
    enum WriteOption : int { None = 0 };

    /// Writes all `size` bytes.
    virtual void write(const void* data, std::int32_t size, int option) = 0;
    /// Writes all bytes of `slice`.
    virtual void write(const TConstBufferSlice<unsigned char>& slice) = 0;
    /// Flushes and returns a barrier for what was written.
    virtual P<IWriteBarrier> flushWithBarrier() = 0;
    /// Hands what was written on to the destination (for a file, to the operating system).
    virtual void flush() = 0;
    /// Truncates or extends the stream.
    virtual void setLength(std::int64_t length) = 0;
};

/// The two-way stream that a file system hands out.
class VESK_API IInOutStream : public virtual IInStream, public virtual IOutStream {
public:
    ~IInOutStream() override;
};

} // namespace vesk
