#include <framework/LocalFileSystem.h>

#include <framework/Errors.h>
#include <framework/Memory.h>
#include <framework/local/LocalFile_p.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace vesk {

void detail::throwFileError(CFileSystemError::Problem problem, const String& message, const CURI& uri)
{
    throw CFileSystemError(problem, nullptr, message, CProps().add("uri", uri.toString(true)));
}

namespace {

using detail::CLocalFile;
using detail::LocalOpenMode;
using detail::throwFileError;

constexpr std::int64_t maxPosition = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void throwClosed()
{
    throw CIOError(CIOError::Closed);
}

/// A file on disk with one buffer for reading and writing, as stdio keeps one.
///
/// The buffer holds a window of the file: `windowStart` is the file offset of `buffer[0]`, and
/// [buffer, validEnd) are the file's bytes there, as read or as written since. The position is
/// `windowStart + (cursor - buffer)` and always lies inside the window or at its end. Bytes in
/// [dirtyBegin, dirtyEnd) are written but not yet flushed; the window is clean when dirtyBegin is
/// not below dirtyEnd. `writeLimit` is where writes must stop: the buffer's end for a writable
/// stream, `buffer` for a read-only one so that writes always take the checking path.
///
/// A request that the window satisfies is a bounds check and a memcpy. Anything else goes to
/// the slow path, which first writes what is dirty, so that the file is the only truth whenever
/// the window moves. Not safe for use from several threads at once.
///
/// A read-only stream also keeps the window before the current one (`spare`, of `spareLength`
/// bytes at `spareStart`): a ZIP reader jumps between the central directory at the end of the
/// file and each entry's data near its start, and with one window every jump would read a whole
/// buffer again — 128 KiB read and copied per small entry. A seek into the spare swaps the two
/// windows; a seek outside both reuses the older buffer; reading on past the window's end
/// refills the current one and keeps the spare.
class CLocalFileStream final : public TRequireNewAlloc<CBase>, public virtual IInOutStream {
public:
    CLocalFileStream(CLocalFile&& openFile, bool isWritable, std::int32_t bufferCapacity, const CURI& fileURI)
        : storage(bufferCapacity > 0 ? new unsigned char[static_cast<std::size_t>(bufferCapacity)]
                                     : nullptr),
          spare(bufferCapacity > 0 && !isWritable ? new unsigned char[static_cast<std::size_t>(bufferCapacity)]
                                                  : nullptr),
          capacity(bufferCapacity > 0 ? bufferCapacity : 0),
          file(std::move(openFile)),
          writable(isWritable),
          uri(fileURI)
    {
        buffer = storage.get();
        resetWindow(0);
    }

    ~CLocalFileStream() override
    {
        try {
            close();
        } catch (const std::exception& e) {
            try {
                onExceptionInDestructorIgnored("vesk::CLocalFileSystem::CLocalFileStream", e, true);
            } catch (...) {
            }
        } catch (...) {
        }
    }

    std::int64_t getLength() override
    {
        requireOpen();
        std::int64_t length = file.getLength(uri);
        if (isDirty()) length = std::max(length, windowStart + (dirtyEnd - buffer));
        return length;
    }

    std::int64_t getPosition() override
    {
        requireOpen();
        return position();
    }

    CURI getURI() override { return uri; }

    void setPosition(std::int64_t target) override
    {
        requireOpen();
        if (target < 0)
            throwFileError(CFileSystemError::IOFailed,
                           "Cannot seek in file: negative position " + std::to_string(target), uri);
        // Inside the window (its end included) only the cursor moves, dirty bytes and all.
        const std::int64_t offset = target - windowStart;
        if (offset >= 0 && offset <= validEnd - buffer) {
            cursor = buffer + offset;
            return;
        }
        if (spare) {
            // Read-only: the window before this one may hold the target; if not, its buffer
            // takes the new window and the current one becomes the spare.
            const bool inSpare = target >= spareStart && target - spareStart <= spareLength;
            swapWindows();
            if (inSpare) {
                cursor = buffer + (target - windowStart);
                return;
            }
        }
        flushDirty();
        resetWindow(target);
    }

    void control(int, void*) override
    {
        requireOpen();
        throw CIOError(CIOError::Unsupported);
    }

    void close() override
    {
        if (!file.isOpen()) return;
        try {
            flushDirty();
        } catch (...) {
            // The descriptor is released even when the last bytes could not be written.
            file.closeQuietly();
            markClosed();
            throw;
        }
        markClosed();
        file.close(uri);
    }

    void readFully(void* target, std::int32_t size) override { readFullyThroughRead(target, size); }

    std::int32_t read(void* target, std::int32_t size) override
    {
        // minizip reads headers one byte per call, millions of times on a large central
        // directory: that byte is worth neither a call to memcpy nor saving registers for one.
        if (size == 1 && cursor < validEnd) {
            *static_cast<unsigned char*>(target) = *cursor++;
            return 1;
        }
        return readBuffered(target, size);
    }

    std::int32_t readAvailable(void* target, std::int32_t size) override { return read(target, size); }

    bool isDataAvailable() override { return !isAtEnd(); }

    bool isAtEnd() override
    {
        requireOpen();
        if (cursor < validEnd) return false;
        return position() >= getLength();
    }

    bool isEndOfStream() override { return isAtEnd(); }

    void write(const void* data, std::int32_t size, int) override
    {
        if (size > 0 && size <= writeLimit - cursor) {
            std::memcpy(cursor, data, static_cast<std::size_t>(size));
            if (cursor < dirtyBegin) dirtyBegin = cursor;
            cursor += size;
            if (cursor > dirtyEnd) dirtyEnd = cursor;
            if (cursor > validEnd) validEnd = cursor;
            return;
        }
        writeSlow(static_cast<const unsigned char*>(data), size);
    }

    void write(const TConstBufferSlice<unsigned char>& slice) override
    {
        write(slice.getData(), slice.getByteCount(), None);
    }

    P<IWriteBarrier> flushWithBarrier() override
    {
        flush();
        return P<IWriteBarrier>(new CDummyWriteBarrier);
    }

    void flush() override
    {
        requireOpen();
        flushDirty();
    }

    void setLength(std::int64_t length) override
    {
        requireOpen();
        requireWritable("Cannot set file length");
        if (length < 0)
            throwFileError(CFileSystemError::IOFailed,
                           "Cannot set file length: negative length " + std::to_string(length), uri);
        const std::int64_t at = position();
        flushDirty();
        file.setLength(length, uri);
        // The window may hold bytes beyond the new end; the file is the truth again.
        resetWindow(at);
    }

private:
    void requireOpen() const
    {
        if (!file.isOpen()) throwClosed();
    }

    void requireWritable(const char* what) const
    {
        if (!writable)
            throwFileError(CFileSystemError::AccessDenied,
                           String(what) + ": the file is open for reading only", uri);
    }

    std::int64_t position() const noexcept { return windowStart + (cursor - buffer); }
    bool isDirty() const noexcept { return dirtyBegin < dirtyEnd; }

    void markClean() noexcept
    {
        dirtyBegin = buffer + capacity;
        dirtyEnd = buffer;
    }

    /// An empty window at `start`.
    void resetWindow(std::int64_t start) noexcept
    {
        windowStart = start;
        cursor = buffer;
        validEnd = buffer;
        markClean();
        // Positions stay representable: a window near the largest offset takes fewer bytes.
        const std::int64_t room = std::min<std::int64_t>(capacity, maxPosition - start);
        writeLimit = writable ? buffer + room : buffer;
    }

    /// Read-only streams: the spare window becomes the current one and the other way round.
    void swapWindows() noexcept
    {
        const std::int64_t length = validEnd - buffer;
        std::swap(storage, spare);
        std::swap(windowStart, spareStart);
        buffer = storage.get();
        validEnd = buffer + spareLength;
        spareLength = length;
        cursor = buffer;
        writeLimit = buffer;
        markClean();
    }

    void markClosed() noexcept
    {
        storage.reset();
        spare.reset();
        spareStart = 0;
        spareLength = 0;
        buffer = cursor = validEnd = writeLimit = dirtyBegin = dirtyEnd = nullptr;
        capacity = 0;
    }

    /// Writes the dirty bytes where they belong; on failure what was written stays written and
    /// the rest stays dirty.
    void flushDirty()
    {
        while (dirtyBegin < dirtyEnd)
            dirtyBegin += file.writeSome(dirtyBegin, dirtyEnd - dirtyBegin,
                                         windowStart + (dirtyBegin - buffer), uri);
        markClean();
    }

    /// Reads at `offset` into `target` until at least `wanted` bytes (at most `room`) have come
    /// or the file ends; returns the count.
    std::int64_t readAt(unsigned char* target, std::int64_t room, std::int64_t wanted,
                        std::int64_t offset)
    {
        std::int64_t done = 0;
        while (done < wanted) {
            const std::int64_t got = file.readSome(target + done, room - done, offset + done, uri);
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    void writeAt(const unsigned char* data, std::int64_t size, std::int64_t offset)
    {
        std::int64_t done = 0;
        while (done < size) done += file.writeSome(data + done, size - done, offset + done, uri);
    }

    __attribute__((noinline)) std::int32_t readBuffered(void* target, std::int32_t size)
    {
        if (size > 0 && size <= validEnd - cursor) {
            std::memcpy(target, cursor, static_cast<std::size_t>(size));
            cursor += size;
            return size;
        }
        return readSlow(static_cast<unsigned char*>(target), size);
    }

    __attribute__((noinline)) std::int32_t readSlow(unsigned char* target, std::int32_t size)
    {
        requireOpen();
        if (size < 0)
            throwFileError(CFileSystemError::IOFailed,
                           "Cannot read file: negative size " + std::to_string(size), uri);
        if (size == 0) return 0;
        const std::int64_t start = position();
        flushDirty();
        try {
            // What the window still holds first, then the file from the window's end.
            const std::int32_t buffered = static_cast<std::int32_t>(validEnd - cursor);
            copyMemory(target, cursor, static_cast<std::size_t>(buffered));
            const std::int32_t remaining = size - buffered;
            const std::int64_t at = start + buffered;
            if (remaining >= capacity) {
                // Large reads go straight to the caller's memory, as stdio's do.
                resetWindow(at);
                const std::int64_t got = readAt(target + buffered, remaining, remaining, at);
                resetWindow(at + got);
                return buffered + static_cast<std::int32_t>(got);
            }
            resetWindow(at);
            const std::int64_t got = readAt(buffer, capacity, remaining, at);
            validEnd = buffer + got;
            const std::int32_t taken = static_cast<std::int32_t>(std::min<std::int64_t>(got, remaining));
            copyMemory(target + buffered, buffer, static_cast<std::size_t>(taken));
            cursor = buffer + taken;
            return buffered + taken;
        } catch (...) {
            // A failed read leaves the position where it was.
            resetWindow(start);
            throw;
        }
    }

    __attribute__((noinline)) void writeSlow(const unsigned char* data, std::int32_t size)
    {
        requireOpen();
        requireWritable("Cannot write file");
        if (size < 0)
            throwFileError(CFileSystemError::IOFailed,
                           "Cannot write file: negative size " + std::to_string(size), uri);
        if (size == 0) return;
        const std::int64_t at = position();
        if (size > maxPosition - at) detail::throwFileTooLarge("Cannot write file", uri);
        flushDirty();
        resetWindow(at);
        if (size >= capacity) {
            writeAt(data, size, at);
            resetWindow(at + size);
            return;
        }
        copyMemory(buffer, data, static_cast<std::size_t>(size));
        cursor = validEnd = dirtyEnd = buffer + size;
        dirtyBegin = buffer;
    }

    std::unique_ptr<unsigned char[]> storage;
    unsigned char* buffer = nullptr;
    unsigned char* cursor = nullptr;
    unsigned char* validEnd = nullptr;
    unsigned char* writeLimit = nullptr;
    unsigned char* dirtyBegin = nullptr;
    unsigned char* dirtyEnd = nullptr;
    std::int64_t windowStart = 0;
    std::unique_ptr<unsigned char[]> spare;
    std::int64_t spareStart = 0;
    std::int64_t spareLength = 0;
    std::int32_t capacity;
    CLocalFile file;
    bool writable;
    CURI uri;
};

} // namespace

CLocalFileSystem::CLocalFileSystem(std::int32_t bufferSize) : bufferSize(bufferSize)
{
    if (bufferSize < 0)
        throw CInvalidArgError("vesk::CLocalFileSystem", "negative buffer size " + std::to_string(bufferSize));
}

P<IInOutStream> CLocalFileSystem::openStream(const CURI& uri, std::uint32_t access,
                                             const std::uint32_t& options)
{
    LocalOpenMode mode;
    const std::uint32_t known = OptionCreateOrTruncate | OptionCreateIfMissing;
    if (access == AccessRead && (options & ~std::uint32_t(OptionCreateIfMissing)) == 0) {
        mode = (options & OptionCreateIfMissing) ? LocalOpenMode::ReadCreating : LocalOpenMode::ReadExisting;
    } else if (access == AccessReadWrite && (options & ~known) == 0) {
        // Read and write access creates a missing file in any case; option 4 adds nothing.
        mode = (options & OptionCreateOrTruncate) ? LocalOpenMode::ReadWriteTruncating
                                                  : LocalOpenMode::ReadWrite;
    } else {
        throwFileError(CFileSystemError::Unsupported,
                       "Cannot open file: unsupported access " + std::to_string(access) + " with options "
                           + std::to_string(options),
                       uri);
    }
    CLocalFile file = CLocalFile::open(toLocalPath(uri), mode, uri);
    return P<IInOutStream>(
        new (RawNew) CLocalFileStream(std::move(file), access == AccessReadWrite, bufferSize, uri));
}

String CLocalFileSystem::toLocalPath(const CURI& uri)
{
    const String& scheme = uri.getScheme();
    const bool fileScheme = scheme.isEmpty() || scheme.wx().IsSameAs(wxS("file"), false);
    const std::optional<String>& host = uri.getHost();
    const bool localHost =
        !host || host->isEmpty() || host->wx().IsSameAs(wxS("localhost"), false);
    if (!fileScheme || !localHost || uri.getUser() || uri.getPassword() || uri.getPort() != -1
        || uri.getQuery() || uri.getFragment())
        throwFileError(CFileSystemError::InvalidURI, "Not a local file URI", uri);
    const String& path = uri.getPath();
    if (path.isEmpty()) throwFileError(CFileSystemError::InvalidURI, "The URI names no local path", uri);
    if (path.toUTF8().find('\0') != std::string::npos)
        throwFileError(CFileSystemError::InvalidURI, "A local path cannot contain a zero byte", uri);
    return detail::localPathOfURIPath(path);
}

CURI CLocalFileSystem::fromLocalPath(const String& path)
{
    if (path.isEmpty()) throw CInvalidArgError("vesk::CLocalFileSystem::fromLocalPath", "empty path");
    std::error_code error;
    const std::filesystem::path absolute = detail::absoluteLocalPath(path, error);
    if (error)
        throw CFileSystemError(CFileSystemError::IOFailed, nullptr,
                               "Cannot make the path absolute: " + error.message(),
                               CProps().add("path", path));
    return CURI("file", detail::uriPathOfLocalPath(absolute), nullptr, nullptr, String(""), -1, nullptr,
                nullptr);
}

} // namespace vesk
