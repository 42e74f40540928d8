/*
 * Opens the entry that the reader is positioned at and serves its bytes through a forward-only
 * stream. Reader and stream share one archive record: the stream's counted reference keeps the
 * reader alive, but the reader may still be closed underneath it, so read and close both lock the
 * reader's mutex and look at the archive pointer first. An emptied reference is the stream's
 * closed state. Failures leave as the file system's own captured error or as a CFileSystemError
 * wrapped around a cause.
 */
#include "ZipReader_p.h"

#include <exception>
#include <string>

namespace tessim {

using detail::CCaptureWatch;
using detail::errorCause;
using detail::ioCause;
using detail::makeError;
using detail::streamFailure;
using detail::uriProps;
using detail::uriResultProps;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CMutexLock;
using vesk::CURI;
using vesk::P;
using vesk::String;

namespace {

CFileSystemError ioFailure(P<CError> cause, const std::string& reason = std::string())
{
    return streamFailure(CFileSystemError::IOFailed, std::move(cause), reason);
}

} // namespace

vesk::P<vesk::IInStream> CZipReader::openCurrentFileStream()
{
    // Tested before the archive, so a reader that is both closed and not positioned reports the
    // position error.
    if (!atEntry)
        throw makeError("CZipReader not positioned at a file. Cannot open stream.", uriProps(uriText()));
    if (archive == nullptr) throwClosed();

    const detail::crypto::CSecretBytes secret = hasPassword ? detail::crypto::CSecretBytes(password)
                                                            : detail::crypto::CSecretBytes();
    const CCaptureWatch watch(archive->io);
    const int result = archive->currentFile.open(hasPassword ? &secret : nullptr);
    if (result != UNZ_OK) {
        // Returns without throwing when no new error was captured; the wrapped error below then
        // reports the bare result code.
        if (result == UNZ_ERRNO) watch.raiseFresh();
        const char* message = hasPassword ? "unzOpenCurrentFilePassword failed" : "unzOpenCurrentFile failed";
        throw ioFailure(errorCause(String(message), uriResultProps(uriText(), result)),
                        archive->currentFile.getFailureText());
    }
    P<CFileInZipInStream> stream = vesk::makeNew<CFileInZipInStream>(
        this, archiveURI << getCurrentFileRelativeURI(),
        static_cast<std::int64_t>(archive->fileInfo.uncompressed_size));
    // Set only once the stream exists: if making it throws, later positioning steps are not
    // refused on account of a stream nobody holds.
    entryStreamOpen = true;
    return stream;
}

CZipReader::CFileInZipInStream::CFileInZipInStream(CZipReader* reader, const CURI& uri,
                                                   std::int64_t length)
    : reader(reader), streamURI(uri), length(length)
{
}

CZipReader::CFileInZipInStream::~CFileInZipInStream()
{
    try {
        close();
    } catch (const std::exception& e) {
        // The class-name text that destructor reports have always carried, "varn::" and all;
        // handlers match on it.
        vesk::onExceptionInDestructorIgnored("varn::CZipReader::CFileInZipInStream", e, true);
    }
}

void CZipReader::CFileInZipInStream::throwIfClosed() const
{
    if (!reader) throw CIOError(CIOError::Closed);
}

std::int64_t CZipReader::CFileInZipInStream::getLength()
{
    throwIfClosed();
    return length;
}

std::int64_t CZipReader::CFileInZipInStream::getPosition()
{
    throwIfClosed();
    return position;
}

CURI CZipReader::CFileInZipInStream::getURI()
{
    // Answers after close too, since the URI is the stream's own member and needs no reader.
    return streamURI;
}

void CZipReader::CFileInZipInStream::setPosition(std::int64_t /*position*/)
{
    throwIfClosed();
    throw streamFailure(CFileSystemError::Unsupported,
                        errorCause(String("CZipReader::CFileInZipInStream does not support seeking."),
                                   uriProps(getURI().toString(true))));
}

void CZipReader::CFileInZipInStream::control(int /*command*/, void* /*argument*/)
{
    throwIfClosed();
    throw CIOError(CIOError::Unsupported);
}

void CZipReader::CFileInZipInStream::readFully(void* buffer, std::int32_t size)
{
    readFullyThroughRead(buffer, size);
}

std::int32_t CZipReader::CFileInZipInStream::read(void* buffer, std::int32_t size)
{
    throwIfClosed();
    // Taken before the archive pointer is tested, or a close on another thread could delete the
    // record between the test and its use.
    CMutexLock lock(reader->mutex);
    if (reader->archive == nullptr) {
        reader->entryStreamOpen = false;
        lock.unlock();
        // Emptying the reference may destroy the reader and its mutex: the lock goes first.
        reader.reset();
        throw ioFailure(ioCause(CIOError::Closed,
                                String("Cannot read file in ZIP archive - archive has already been closed"),
                                uriProps(streamURI.toString(true))));
    }
    // A negative size must stop here, as the cast to unsigned below would turn it into a huge
    // count.
    if (size <= 0) return 0;
    OpenArchive& archive = *reader->archive;
    const CCaptureWatch watch(archive.io);
    const int result = archive.currentFile.read(buffer, static_cast<unsigned>(size));
    if (result < 0) {
        if (result == UNZ_ERRNO) watch.raiseFresh();
        throw ioFailure(ioCause(CIOError::ReadFailed, String("unzReadCurrentFile failed"),
                                uriResultProps(streamURI.toString(true), result)));
    }
    // A short count is taken as the end of the data and replaces the directory's size as the
    // length. With a length of 100 and reads of 64, results of 64 and 26 leave position and length
    // at 90, so isAtEnd turns true.
    position += result;
    if (result < size) length = position;
    return result;
}

std::int32_t CZipReader::CFileInZipInStream::readAvailable(void* buffer, std::int32_t size)
{
    return read(buffer, size);
}

bool CZipReader::CFileInZipInStream::isDataAvailable()
{
    throwIfClosed();
    // True at the end of the entry as well; isAtEnd is what tells the end.
    return true;
}

bool CZipReader::CFileInZipInStream::isAtEnd()
{
    throwIfClosed();
    // Not an equality test, because an entry may yield more than its recorded size: with length
    // 50, a full read of 64 puts position at 64.
    return position >= length;
}

bool CZipReader::CFileInZipInStream::isEndOfStream()
{
    return isAtEnd();
}

void CZipReader::CFileInZipInStream::close()
{
    // Makes a repeated close harmless, also after a read that found the archive gone.
    if (!reader) return;
    CMutexLock lock(reader->mutex);
    if (reader->archive == nullptr) {
        reader->entryStreamOpen = false;
        lock.unlock();
        reader.reset();
        throw ioFailure(ioCause(CIOError::ReadFailed,
                                String("Cannot close file in ZIP archive - archive has already been closed"),
                                uriProps(streamURI.toString(true))));
    }
    OpenArchive& archive = *reader->archive;
    const CCaptureWatch watch(archive.io);
    const int result = archive.currentFile.close();
    // Cleared whatever the result, so a failed close does not block the reader's next positioning
    // step.
    reader->entryStreamOpen = false;
    // What explains a failure must be taken while the reader (and its adapter) surely lives.
    const P<CError> captured = result == UNZ_ERRNO ? watch.fresh() : nullptr;
    const std::string reason = result == UNZ_OK ? std::string() : archive.currentFile.getFailureText();
    lock.unlock();
    // Let go before any throw below, so the stream counts as closed even when close reports a
    // failure.
    reader.reset();
    if (result == UNZ_OK) return;
    // A CRC or size mismatch found at the end of the entry: corrupt data must not pass as good.
    if (captured) captured->raise();
    throw ioFailure(ioCause(CIOError::ReadFailed, String("unzCloseCurrentFile failed"),
                            uriResultProps(streamURI.toString(true), result)),
                    reason);
}

} // namespace tessim
