/*
 * Feeds one open entry of the archive from a stream: write() hands bytes to minizip, and close()
 * ends the entry and lets go of the writer. The stream holds a reference to the writer, and a null
 * reference is what marks it closed. The archive handle and the open-entry flag belong to the
 * writer, so they are touched only under its mutex. The writer can be closed before the stream, so
 * write() and close() check for the archive again after taking the lock.
 */
#include "ZipWriter_p.h"

#include <exception>
#include <utility>

namespace tessim {

using detail::CZipCallWatch;
using detail::errorCause;
using detail::ioCause;
using detail::streamFailure;
using detail::uriProps;
using detail::uriResultProps;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CMutexLock;
using vesk::CProps;
using vesk::CURI;
using vesk::P;

CZipWriter::CFileInZipOutStream::CFileInZipOutStream(CZipWriter* writer, const CURI& uri, bool compressedByCaller)
    : writer(writer), streamURI(uri), compressedByCaller(compressedByCaller)
{
}

// An exception that left a destructor would end the program, so a failure to finish the entry is
// only reported. After an earlier close() the call returns at once.
CZipWriter::CFileInZipOutStream::~CFileInZipOutStream()
{
    try {
        close();
    } catch (const std::exception& e) {
        // The class-name text that destructor reports have always carried, "varn::" and all;
        // handlers match on it.
        vesk::onExceptionInDestructorIgnored("varn::CZipWriter::CFileInZipOutStream", e, true);
    }
}

void CZipWriter::CFileInZipOutStream::throwIfClosed() const
{
    if (!writer) throw CIOError(CIOError::Closed);
}

void CZipWriter::CFileInZipOutStream::failArchiveClosed(CMutexLock& lock, const char* message)
{
    // Cleared while the mutex is still held, because copyEntry reads this flag under the same
    // mutex.
    writer->entryStreamOpen = false;
    lock.unlock();
    // Emptied only after the lock is released: this may be the writer's last reference, and the
    // writer's mutex goes with it.
    writer.reset();
    throw streamFailure(CFileSystemError::IOFailed,
                        ioCause(CIOError::WriteFailed, message, uriProps(streamURI.toString(true))));
}

// Uses only the stream's own URI, so close() can still call it after dropping the writer.
void CZipWriter::CFileInZipOutStream::throwEntryError(const char* message, int result) const
{
    throw streamFailure(CFileSystemError::IOFailed,
                        ioCause(CIOError::WriteFailed, message,
                                uriResultProps(streamURI.toString(true), result)));
}

// Without seeking, the end of the data is where the next write goes, so length and position are
// the same number.
std::int64_t CZipWriter::CFileInZipOutStream::getLength()
{
    throwIfClosed();
    return getPosition();
}

std::int64_t CZipWriter::CFileInZipOutStream::getPosition()
{
    throwIfClosed();
    return position;
}

CURI CZipWriter::CFileInZipOutStream::getURI()
{
    return streamURI;
}

void CZipWriter::CFileInZipOutStream::setPosition(std::int64_t)
{
    throwIfClosed();
    throw streamFailure(CFileSystemError::Unsupported,
                        errorCause("CZipWriter::CFileInZipOutStream does not support seeking.",
                                   uriProps(getURI().toString(true))));
}

void CZipWriter::CFileInZipOutStream::setLength(std::int64_t)
{
    throwIfClosed();
    throw streamFailure(CFileSystemError::Unsupported,
                        errorCause("CZipWriter::CFileInZipOutStream does not support setLength.",
                                   uriProps(getURI().toString(true))));
}

void CZipWriter::CFileInZipOutStream::control(int, void*)
{
    throwIfClosed();
    throw CIOError(CIOError::Unsupported);
}

void CZipWriter::CFileInZipOutStream::write(const void* data, std::int32_t size, int)
{
    throwIfClosed();
    CMutexLock lock(writer->mutex);
    OutputArchive* const archive = writer->archive;
    if (archive == nullptr)
        failArchiveClosed(lock, "Cannot write file in ZIP archive - archive has already been closed");
    // A negative size would turn into a huge count in the unsigned cast below.
    if (size < 0) return;
    const CZipCallWatch watch(archive->io);
    const int result = watch.judge(
        archive->currentEntry.zipWriteInFileInZip(archive->handle, data, static_cast<unsigned>(size)));
    if (result == ZIP_OK) {
        // Counts only accepted bytes: writes of 100 and then 50 give 150, and a failed write adds
        // nothing and leaves the stream open.
        position += size;
        return;
    }
    if (result == ZIP_ERRNO) {
        if (P<CError> captured = archive->io.getLastError()) captured->raise();
    }
    throwEntryError("zipWriteInFileInZip failed", result);
}

void CZipWriter::CFileInZipOutStream::write(const vesk::TConstBufferSlice<unsigned char>& slice)
{
    throwIfClosed();
    write(slice.getData(), slice.getByteCount(), 0);
}

P<vesk::IWriteBarrier> CZipWriter::CFileInZipOutStream::flushWithBarrier()
{
    throwIfClosed();
    flush();
    return P<vesk::IWriteBarrier>(new vesk::CDummyWriteBarrier);
}

void CZipWriter::CFileInZipOutStream::flush()
{
    // The stream keeps no buffer of its own, so only the closed check is left to do.
    throwIfClosed();
}

void CZipWriter::CFileInZipOutStream::close()
{
    if (!writer) return;
    CMutexLock lock(writer->mutex);
    OutputArchive* const archive = writer->archive;
    if (archive == nullptr)
        failArchiveClosed(lock, "Cannot close file in ZIP archive - archive has already been closed");
    // Must exist before the minizip call, since it compares the adapter's last error before and
    // after.
    const CZipCallWatch watch(archive->io);
    const int result = watch.judge(archive->currentEntry.zipCloseFileInZip(archive->handle));
    writer->entryStreamOpen = false;
    // Fetched before the unlock, as the archive may be gone once the writer is released.
    const P<CError> captured = archive->io.getLastError();
    lock.unlock();
    // After the lock: this may release the writer's last reference, and its mutex with it.
    writer.reset();
    // The stream is already closed here, even on failure, so a second close() does not retry.
    if (result == ZIP_OK) return;
    if (result == ZIP_ERRNO && captured) captured->raise();
    throwEntryError("zipCloseFileInZip failed", result);
}

} // namespace tessim
