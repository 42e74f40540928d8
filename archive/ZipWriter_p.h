#pragma once

// The writer's internals, shared by its lifecycle and beginAddFile (ZipWriter.cpp) and its entry
// stream (ZipWriterEntryStream.cpp).

#include <archive/MiniZipIO.h>
#include <archive/ZipWriter.h>

#include "Errors_p.h"
#include "compat/ZipCompat_p.h"

#include <framework/Errors.h>

#include <zip.h>

namespace tessim {

/// The archive being written: minizip's handle and the adapter that its callbacks reach, which
/// must stay at one address while the handle is open. One owner creates it with new and deletes
/// it.
struct CZipWriter::OutputArchive {
    /// `forwardOnly`: the file of a writer to a sink that cannot seek, which `fileSystem` opens;
    /// null for an archive in a file system.
    explicit OutputArchive(vesk::IFileSystem* fileSystem, detail::CForwardOnlyFile* forwardOnly = nullptr)
        : io(fileSystem), tracker(io), currentEntry(tracker, forwardOnly)
    {
    }
    OutputArchive(const OutputArchive&) = delete;
    OutputArchive& operator=(const OutputArchive&) = delete;
    /// Finishes a handle that is still open, so that a record released without close leaks
    /// nothing; close() clears the handle after closing it itself.
    ~OutputArchive()
    {
        if (handle != nullptr) (void)currentEntry.zipClose(handle, "");
        tracker.closeLeftOpen();
    }

    zipFile handle = nullptr;
    CMiniZipIO io;
    /// The table that minizip is given: io's, through a tracker that knows the open file and
    /// holds it open after zipClose until the writer has completed the archive.
    detail::CFileTracker tracker;
    /// The entry being written, for what minizip gets wrong in it.
    detail::zipcompat::CCurrentEntry currentEntry;
};

namespace detail {

/// Tells the result of one minizip call on the writer's handle apart from what the adapter
/// captured while it ran.
///
/// minizip does not look at every callback's result: a failed tell gives it a position of all
/// bits set, which it takes as a position and goes on with, so a call can report ZIP_OK while
/// the file system failed under it. A failure captured during the call therefore makes the call
/// a failure of ZIP_ERRNO, whatever minizip answered; only then is the captured error the cause.
class CZipCallWatch {
public:
    explicit CZipCallWatch(const CMiniZipIO& io) : io(io), before(io.getLastError()) {}

    /// `result` of the watched call, ZIP_ERRNO when an error was captured while it ran.
    [[nodiscard]] int judge(int result) const
    {
        return io.getLastError() != before ? ZIP_ERRNO : result;
    }

private:
    const CMiniZipIO& io;
    vesk::P<vesk::CError> before;
};

} // namespace detail

class CZipWriter::CFileInZipOutStream : public vesk::CBase, public virtual ICompressedEntryStream {
public:
    /// `compressedByCaller`: the entry was begun by beginAddCompressedFile.
    CFileInZipOutStream(CZipWriter* writer, const vesk::CURI& uri, bool compressedByCaller = false);
    CFileInZipOutStream(const CFileInZipOutStream&) = delete;
    CFileInZipOutStream& operator=(const CFileInZipOutStream&) = delete;
    /// Finishes the entry if the stream is still open; reports what that throws through
    /// vesk::onExceptionInDestructorIgnored.
    ~CFileInZipOutStream() override;

    std::int64_t getLength() override;
    std::int64_t getPosition() override;
    vesk::CURI getURI() override;
    void setPosition(std::int64_t position) override;
    void control(int command, void* argument) override;
    void close() override;

    void write(const void* data, std::int32_t size, int option) override;
    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override;
    vesk::P<vesk::IWriteBarrier> flushWithBarrier() override;
    void flush() override;
    void setLength(std::int64_t length) override;
    /// Defined in ZipWriterCompressed.cpp.
    void finish(std::uint32_t crc, std::int64_t uncompressedSize) override;

private:
    void throwIfClosed() const;
    /// Closes the stream (after the writer's lock is released) and throws the error for a
    /// writer that was closed first.
    [[noreturn]] void failArchiveClosed(vesk::CMutexLock& lock, const char* message);
    [[noreturn]] void throwEntryError(const char* message, int result) const;

    vesk::P<CZipWriter> writer;
    vesk::CURI streamURI;
    std::int64_t position = 0;
    bool compressedByCaller = false;
};

} // namespace tessim
