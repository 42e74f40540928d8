#pragma once

// The archive file that minizip writes into when the archive goes to a sink that cannot seek (a
// pipe, standard output). minizip 1.1 and this layer go back to change what they wrote: minizip
// an entry's CRC and sizes in its local header, this layer an entry's methods and, after
// zipClose, the central directory and end records (completeArchive). Here only what can still
// change is kept: bytes written while the file holds (the entry's local header until it is made
// final, the directory and end records until the archive is complete); everything else goes to
// the sink as it is written. The data-descriptor form (CCurrentEntry) makes sure that nothing
// goes back further: an entry's local header is final before its data comes, and minizip's
// late writes into it are dropped (CFileTracker::seal).
//
// minizip reaches the file through CMiniZipIO like any other, from a file system of one file
// (CSinkFileSystem), so that a failure of the sink is captured and reported as the file
// system's errors are.

#include <framework/Base.h>
#include <framework/FileSystem.h>
#include <framework/Streams.h>
#include <framework/URI.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessim::detail {

/// A two-way stream over an output stream that only goes forward. Positions count from where
/// the archive starts in the sink. Reads and writes are taken in the held bytes (also those
/// released but not yet sent) and writes at the end; reads also in the last bytes that went to
/// the sink (readRecentSize of them), where the end records are looked for. Anything else (a write into bytes that have gone to the sink)
/// throws CFileSystemError Unsupported: the sink cannot take it back.
class CForwardOnlyFile final : public vesk::CBase, public virtual vesk::IInOutStream {
public:
    /// How far back from the bytes that went last to the sink reads are still answered: as far as
    /// the end record of an archive with the longest comment reaches.
    static constexpr std::size_t readRecentSize = 128 * 1024;

    /// `sink` must not be null; the file holds a reference to it.
    explicit CForwardOnlyFile(vesk::IOutStream* sink);
    CForwardOnlyFile(const CForwardOnlyFile&) = delete;
    CForwardOnlyFile& operator=(const CForwardOnlyFile&) = delete;
    ~CForwardOnlyFile() override;

    /// From here, at the end, bytes are held until stopHolding(); holding already, nothing
    /// changes. (Named so that it hides no counted object's release.)
    void startHolding();
    /// Stops holding: the held bytes are final and go to the sink before the next bytes written
    /// at the end (or at flush or close), so that a failure of the sink is one of a write, which
    /// the adapter captures.
    void stopHolding() noexcept;

    std::int64_t getLength() override { return end; }
    std::int64_t getPosition() override { return position; }
    vesk::CURI getURI() override;
    void setPosition(std::int64_t position) override;
    void control(int command, void* argument) override;
    /// Writes what is held to the sink and flushes it; the sink stays open, as its owner gave it.
    void close() override;

    void readFully(void* buffer, std::int32_t size) override;
    std::int32_t read(void* buffer, std::int32_t size) override;
    std::int32_t readAvailable(void* buffer, std::int32_t size) override;
    bool isDataAvailable() override { return true; }
    bool isAtEnd() override { return position >= end; }
    bool isEndOfStream() override { return isAtEnd(); }

    void write(const void* data, std::int32_t size, int option) override;
    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override;
    vesk::P<vesk::IWriteBarrier> flushWithBarrier() override;
    void flush() override;
    /// Shortens or lengthens the held bytes; refused where bytes have gone to the sink.
    void setLength(std::int64_t length) override;

private:
    /// Writes the held bytes to the sink; throws what the sink throws.
    void sendHeld();
    std::int64_t heldStart() const noexcept { return end - static_cast<std::int64_t>(held.size()); }
    /// Writes `size` bytes that lie at `from` to the sink and keeps the last of them to be read.
    void toSink(const unsigned char* data, std::size_t size, std::int64_t from);
    [[noreturn]] void refuse(const char* what) const;

    vesk::P<vesk::IOutStream> sink;
    vesk::CURI uri;
    std::int64_t position = 0;
    std::int64_t end = 0;
    bool holding = false;
    bool closed = false;
    /// The bytes from heldStart() to the end.
    std::vector<unsigned char> held;
    /// The last bytes that went to the sink, by position modulo its size; `recentFrom` is the
    /// first position that it still holds.
    std::vector<unsigned char> recent;
    std::int64_t recentFrom = 0;
};

/// A file system of one file: the archive in the forward-only file, whatever URI minizip names.
/// A second open is refused, since minizip opens the archive once.
class CSinkFileSystem final : public vesk::CBase, public virtual vesk::IFileSystem {
public:
    /// The file over `sink` (not null).
    explicit CSinkFileSystem(vesk::IOutStream* sink);

    CForwardOnlyFile* getFile() const noexcept { return file.get(); }

    vesk::P<vesk::IInOutStream> openStream(const vesk::CURI& uri, std::uint32_t access,
                                           const std::uint32_t& options) override;

private:
    vesk::P<CForwardOnlyFile> file;
    bool opened = false;
};

} // namespace tessim::detail
