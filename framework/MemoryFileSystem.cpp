/*
 * Keeps whole files in memory, in a map from normalised URI text to shared byte vectors. Opening
 * finds or creates a map entry and hands the stream a reference to it, so every stream on that
 * entry reads and writes the same bytes through a position of its own. The map has one lock and
 * each file another; code that needs both takes the map's first, while streams take only the
 * file's. Removing a file drops just the map's reference, and the bytes live on until the last
 * stream on them closes.
 */
#include <framework/MemoryFileSystem.h>

#include <framework/Errors.h>
#include <framework/Memory.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vesk {

/// One file's bytes and the lock that guards them.
class CMemoryFileSystem::CFile : public CBase {
public:
    // Held for each access to `bytes`, since a resize in one stream can move the storage another
    // is copying from.
    CMutex mutex;
    std::vector<unsigned char> bytes;
};

namespace {

using CFile = CMemoryFileSystem::CFile;

CProps uriProps(const CURI& uri)
{
    // The property carries the URI as the caller gave it, not the normalised key.
    return CProps().add("uri", uri.toString(true));
}

[[noreturn]] void throwError(CFileSystemError::Problem problem, const String& message,
                             const CURI& uri)
{
    throw CFileSystemError(problem, nullptr, message, uriProps(uri));
}

[[noreturn]] void throwClosed()
{
    throw CIOError(CIOError::Closed);
}

/// Resizes under the file's lock, turning the allocator's refusal into a file-system error.
void resizeBytes(CFile& file, std::int64_t length, const char* what, const CURI& uri)
{
    // resize throws bad_alloc when memory runs out and length_error when the length exceeds what a
    // vector can hold; both become NoSpace. A failed resize leaves the old bytes in place.
    try {
        file.bytes.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        throwError(CFileSystemError::NoSpace, String(what) + ": out of memory", uri);
    } catch (const std::length_error&) {
        throwError(CFileSystemError::NoSpace, String(what) + ": out of memory", uri);
    }
}

/// A stream with its own position over a file's shared bytes.
class CMemoryFileStream final : public TRequireNewAlloc<CBase>, public virtual IInOutStream {
public:
    CMemoryFileStream(P<CFile> openedFile, bool isWritable, const CURI& fileURI)
        : file(std::move(openedFile)), uri(fileURI), writable(isWritable)
    {
    }

    std::int64_t getLength() override
    {
        requireOpen();
        CMutexLock lock(file->mutex);
        return static_cast<std::int64_t>(file->bytes.size());
    }

    std::int64_t getPosition() override
    {
        requireOpen();
        return position;
    }

    CURI getURI() override { return uri; }

    void setPosition(std::int64_t target) override
    {
        requireOpen();
        if (target < 0)
            throwError(CFileSystemError::IOFailed,
                       "Cannot seek in file: negative position " + std::to_string(target), uri);
        // A target beyond the end is accepted: reads there return 0, and a write there grows the
        // file.
        position = target;
    }

    void control(int, void*) override
    {
        requireOpen();
        throw CIOError(CIOError::Unsupported);
    }

    void close() override
    {
        // Closing twice is harmless. The null pointer left behind is what requireOpen tests, while
        // `uri` stays usable.
        if (!file) return;
        file.reset();
    }

    void readFully(void* target, std::int32_t size) override { readFullyThroughRead(target, size); }

    std::int32_t read(void* target, std::int32_t size) override
    {
        requireOpen();
        if (size < 0)
            throwError(CFileSystemError::IOFailed,
                       "Cannot read file: negative size " + std::to_string(size), uri);
        CMutexLock lock(file->mutex);
        const std::int64_t length = static_cast<std::int64_t>(file->bytes.size());
        if (position >= length) return 0;
        // The minimum is taken in 64 bits, as the remaining length may not fit 32; the result
        // never exceeds `size`, so narrowing it is exact. With 10 bytes, position 7 and size 8,
        // count is 3 and position becomes 10; the next read returns 0.
        const std::int32_t count = static_cast<std::int32_t>(std::min<std::int64_t>(size, length - position));
        copyMemory(target, file->bytes.data() + position, static_cast<std::size_t>(count));
        position += count;
        return count;
    }

    std::int32_t readAvailable(void* target, std::int32_t size) override { return read(target, size); }

    bool isDataAvailable() override { return !isAtEnd(); }

    bool isAtEnd() override
    {
        requireOpen();
        CMutexLock lock(file->mutex);
        return position >= static_cast<std::int64_t>(file->bytes.size());
    }

    bool isEndOfStream() override { return isAtEnd(); }

    void write(const void* data, std::int32_t size, int) override
    {
        requireOpen();
        requireWritable("Cannot write file");
        if (size < 0)
            throwError(CFileSystemError::IOFailed,
                       "Cannot write file: negative size " + std::to_string(size), uri);
        if (size == 0) return;
        // Compares by subtraction because `position + size` could overflow a signed 64-bit
        // integer.
        if (position > std::numeric_limits<std::int64_t>::max() - size)
            throwError(CFileSystemError::NoSpace, "Cannot write file: File too large", uri);
        const std::int64_t end = position + size;
        CMutexLock lock(file->mutex);
        // Writing past the end fills the gap with zeros, as a sparse file reads.
        if (end > static_cast<std::int64_t>(file->bytes.size()))
            resizeBytes(*file, end, "Cannot write file", uri);
        // With 4 bytes, position 10 and size 3, `end` is 13: the file has grown to 13 bytes, 4 to
        // 9 are zero and the data fills 10 to 12. The position moves only after the copy, so a
        // failed resize leaves it unchanged.
        copyMemory(file->bytes.data() + position, data, static_cast<std::size_t>(size));
        position = end;
    }

    void write(const TConstBufferSlice<unsigned char>& slice) override
    {
        write(slice.getData(), slice.getByteCount(), None);
    }

    P<IWriteBarrier> flushWithBarrier() override
    {
        requireOpen();
        // A write is complete in the shared bytes when it returns, so there is nothing to wait
        // for.
        return P<IWriteBarrier>(new CDummyWriteBarrier);
    }

    void flush() override { requireOpen(); }

    void setLength(std::int64_t length) override
    {
        requireOpen();
        requireWritable("Cannot set file length");
        if (length < 0)
            throwError(CFileSystemError::IOFailed,
                       "Cannot set file length: negative length " + std::to_string(length), uri);
        CMutexLock lock(file->mutex);
        // No stream's position is adjusted; after shrinking, one may lie past the end and then
        // reads as at end of file.
        resizeBytes(*file, length, "Cannot set file length", uri);
    }

private:
    void requireOpen() const
    {
        if (!file) throwClosed();
    }

    void requireWritable(const char* what) const
    {
        if (!writable)
            throwError(CFileSystemError::AccessDenied,
                       String(what) + ": the file is open for reading only", uri);
    }

    P<CFile> file; ///< null once closed
    CURI uri;
    // Not covered by the file's lock, so a single stream must not be used by two threads at once.
    std::int64_t position = 0;
    bool writable;
};

String keyOf(const CURI& uri)
{
    // Every map lookup goes through this key, so URIs that normalise alike name one file.
    return uri.toNormalized().toString(true);
}

} // namespace

CMemoryFileSystem::CMemoryFileSystem() = default;

// Defined here, where CFile is complete; the header only declares it.
CMemoryFileSystem::~CMemoryFileSystem() = default;

P<IInOutStream> CMemoryFileSystem::openStream(const CURI& uri, std::uint32_t access,
                                              const std::uint32_t& options)
{
    const std::uint32_t known = OptionCreateOrTruncate | OptionCreateIfMissing;
    // Masking out the permitted bits must leave zero. For read-only access, option 4 leaves 0 and
    // passes, while option 2 leaves 2 and is refused.
    const bool readOnly =
        access == AccessRead && (options & ~std::uint32_t(OptionCreateIfMissing)) == 0;
    const bool readWrite = access == AccessReadWrite && (options & ~known) == 0;
    if (!readOnly && !readWrite)
        throwError(CFileSystemError::Unsupported,
                   "Cannot open file: unsupported access " + std::to_string(access) + " with options "
                       + std::to_string(options),
                   uri);
    if (uri.isEmpty()) throwError(CFileSystemError::InvalidURI, "Cannot open file: empty URI", uri);
    const String key = keyOf(uri);

    P<CFile> file;
    {
        // Held from lookup to insertion, so two threads opening the same missing URI cannot each
        // create a file.
        CMutexLock lock(mutex);
        auto found = files.find(key);
        if (found != files.end()) {
            file = found->second;
            if (readWrite && (options & OptionCreateOrTruncate)) {
                CMutexLock fileLock(file->mutex);
                // Swapping with an empty vector also releases the storage, which clear() would
                // keep. The CFile itself stays, so streams already open see the truncation.
                std::vector<unsigned char>().swap(file->bytes);
            }
        } else {
            if (readOnly && !(options & OptionCreateIfMissing))
                throwError(CFileSystemError::NotFound,
                           "Cannot open file: No such file or directory", uri);
            file = makeNew<CFile>();
            files.emplace(key, file);
        }
    }
    return P<IInOutStream>(new (RawNew) CMemoryFileStream(file, readWrite, uri));
}

void CMemoryFileSystem::writeFile(const CURI& uri, const std::vector<unsigned char>& bytes)
{
    if (uri.isEmpty()) throwError(CFileSystemError::InvalidURI, "Cannot write file: empty URI", uri);
    const String key = keyOf(uri);
    CMutexLock lock(mutex);
    P<CFile>& file = files[key];
    // Indexing the map inserts a null pointer for a new key, which is filled here.
    if (!file) file = makeNew<CFile>();
    CMutexLock fileLock(file->mutex);
    file->bytes = bytes;
}

std::vector<unsigned char> CMemoryFileSystem::readFile(const CURI& uri) const
{
    // The map's lock is already released when the file's is taken; this reference keeps the file
    // alive if it is removed in between.
    P<CFile> file = find(uri);
    if (!file) throwError(CFileSystemError::NotFound, "Cannot read file: No such file or directory", uri);
    CMutexLock lock(file->mutex);
    return file->bytes;
}

bool CMemoryFileSystem::exists(const CURI& uri) const
{
    return find(uri) != nullptr;
}

void CMemoryFileSystem::remove(const CURI& uri)
{
    const String key = keyOf(uri);
    CMutexLock lock(mutex);
    files.erase(key);
}

P<CMemoryFileSystem::CFile> CMemoryFileSystem::find(const CURI& uri) const
{
    const String key = keyOf(uri);
    CMutexLock lock(mutex);
    auto found = files.find(key);
    return found == files.end() ? P<CFile>() : found->second;
}

} // namespace vesk
