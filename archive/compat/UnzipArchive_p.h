#pragma once

// The archive that the reader walks: what minizip 1.1's unzFile was, read by the layer itself.
// minizip 1.1 parses the central directory one byte per call, looks for the end record only in
// the last 64 KiB, takes the 32-bit record in front of a self-extractor stub and misreads Zip64
// on both data models; here the directory is read in a few large pieces and parsed by the
// format room, and minizip's types and result codes stay, so that the reader reads as before.

#include <archive/format/DirectoryReader_p.h>
#include <archive/format/Layout_p.h>

#include <unzip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessim::detail::unzcompat {

/// An open archive for reading through minizip's file functions. Not copyable; one owner.
class CUnzArchive {
public:
    /// `funcs` must outlive the archive.
    explicit CUnzArchive(zlib_filefunc64_def& funcs) noexcept : funcs(funcs) {}
    CUnzArchive(const CUnzArchive&) = delete;
    CUnzArchive& operator=(const CUnzArchive&) = delete;
    /// Closes the file if close() was not called.
    ~CUnzArchive();

    /// Opens the file and reads its central directory whole. UNZ_OK; UNZ_ERRNO when the file
    /// cannot be opened or read (the adapter has the error); UNZ_BADZIPFILE when it is no sound
    /// archive, with getFailureText() saying why. The file is closed again after a failure.
    [[nodiscard]] int open(const void* path);
    /// Closes the file: UNZ_OK or UNZ_ERRNO.
    [[nodiscard]] int close();

    /// Why open() refused the file, for people to read.
    const std::string& getFailureText() const noexcept { return failureText; }

    const std::vector<format::CDirectoryEntry>& getEntries() const noexcept { return directory.entries; }
    const format::CCentralDirectory& getDirectory() const noexcept { return directory; }
    /// Where the bytes that the entry may occupy end (format::entryLimits), worked out for all
    /// entries when the first is opened: a listing never needs them.
    std::uint64_t getLimit(std::size_t entry);

    /// The current entry's number; getEntries().size() when not positioned.
    std::size_t getCurrent() const noexcept { return current; }
    void setCurrent(std::size_t entry) noexcept { current = entry; }

    /// Reads `size` bytes at `offset` of the archive file; false when the file ends first or fails.
    [[nodiscard]] bool readAt(std::uint64_t offset, void* buffer, std::size_t size);
    std::uint64_t getFileSize() const noexcept { return fileSize; }

private:
    zlib_filefunc64_def& funcs;
    voidpf file = nullptr;
    std::uint64_t fileSize = 0;
    format::CCentralDirectory directory;
    std::vector<std::uint64_t> limits;
    std::string failureText;
    std::size_t current = 0;
};

} // namespace tessim::detail::unzcompat
