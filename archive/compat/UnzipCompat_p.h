#pragma once

// What the reader needs of minizip beyond what the system's minizip 1.1 offers, built on its
// public API:
// - moving to the first or next entry and getting its record and full name in one call;
// - finding an entry with a caller's name comparer, for names of any length up to 65 535 bytes,
//   with the previous position restored when nothing matches;
// - opening an archive without entries, which minizip 1.1 takes for no archive at all;
// - reading entries under traditional PKWARE encryption, which that minizip has compiled out,
//   and inflating in large pieces (minizip 1.1 feeds zlib 16 KiB at a time, which costs a
//   tenth of the speed of reading a large entry): such entries are read raw and handed to the
//   entry's chain of stages (stages/EntryStages_p.h), which decides and does the rest;
// - the sizes of Zip64 entries: that minizip takes the 64-bit values from the Zip64 extra field
//   only when the 32-bit field equals (unsigned long)-1, which on LP64 never matches 0xFFFFFFFF.
//   The layer reads them from the extra field itself; an entry whose uncompressed size alone
//   is in Zip64 form is read raw, since minizip would stop at 4 GiB - 1. Entries whose
//   compressed size or local header offset is in Zip64 form are refused: minizip would read
//   them from the wrong place or stop early.
// The functions keep minizip's names and result codes so that the reader reads as if a newer
// minizip offered them; the format's bytes are parsed in format/, never here.

#include "FileTracker_p.h"

#include <archive/crypto/SecretBytes_p.h>
#include <archive/format/Records_p.h>
#include <archive/stages/EntryStages_p.h>

#include <unzip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessim::detail::unzcompat {

/// Longest stored name: the ZIP format keeps name lengths in two bytes.
inline constexpr uLong maxNameBytes = format::maxFieldLength;

using NameComparer = int (*)(unzFile file, const char* storedName, const char* soughtName);

/// An archive without entries, which minizip is given from memory: minizip 1.1 finds no end
/// record at the very start of a file, where an empty archive has it, so it is shown the
/// archive behind one byte of padding, which minizip skips like a self-extractor's stub.
class CEmptyArchive {
public:
    CEmptyArchive() = default;
    CEmptyArchive(const CEmptyArchive&) = delete;
    CEmptyArchive& operator=(const CEmptyArchive&) = delete;

    /// Reads the file through `funcs`; true when it is an archive without entries, which
    /// getFuncs() then serves from memory. The file is closed again either way.
    [[nodiscard]] bool load(const void* path, const zlib_filefunc64_def& funcs);
    zlib_filefunc64_def* getFuncs() noexcept { return &memoryFuncs; }

private:
    static voidpf ZCALLBACK open(voidpf opaque, const void* filename, int mode);
    static uLong ZCALLBACK read(voidpf opaque, voidpf stream, void* buffer, uLong size);
    static uLong ZCALLBACK write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
    static ZPOS64_T ZCALLBACK tell(voidpf opaque, voidpf stream);
    static long ZCALLBACK seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    static int ZCALLBACK close(voidpf opaque, voidpf stream);
    static int ZCALLBACK testError(voidpf opaque, voidpf stream);

    std::vector<unsigned char> bytes;
    ZPOS64_T position = 0;
    zlib_filefunc64_def memoryFuncs{};
};

/// unzOpen2_64, and an archive without entries opened through `empty`, which must then live as
/// long as the handle. Null when minizip refuses the file and it is not such an archive.
[[nodiscard]] unzFile unzOpen2_64(const void* path, zlib_filefunc64_def* funcs, CEmptyArchive& empty);

/// unzGetCurrentFileInfo64, with the sizes that the Zip64 extra field holds in `info` where
/// the 32-bit fields read 0xFFFFFFFF. Entries without such a field cost nothing more.
[[nodiscard]] int unzGetCurrentFileInfo64(unzFile file, unz_file_info64* info, char* fileName,
                                          uLong fileNameBufferSize, void* extraField,
                                          uLong extraFieldBufferSize, char* comment,
                                          uLong commentBufferSize);

/// Moves to the first entry and fills `info`, the name and the extra field and comment like
/// unzGetCurrentFileInfo64 above. UNZ_END_OF_LIST_OF_FILE when the archive has no entry.
[[nodiscard]] int unzGoToFirstFile2(unzFile file, unz_file_info64* info, char* fileName,
                                    uLong fileNameBufferSize, void* extraField,
                                    uLong extraFieldBufferSize, char* comment,
                                    uLong commentBufferSize);

/// Moves to the next entry and fills the same as unzGoToFirstFile2. UNZ_END_OF_LIST_OF_FILE
/// after the last entry, also in archives that record 65 535 entries, where minizip 1.1 reads
/// past the central directory and fails.
[[nodiscard]] int unzGoToNextFile2(unzFile file, unz_file_info64* info, char* fileName,
                                   uLong fileNameBufferSize, void* extraField,
                                   uLong extraFieldBufferSize, char* comment,
                                   uLong commentBufferSize);

/// Moves to the first entry in archive order for which `comparer(file, storedName, fileName)`
/// returns 0, handing it the full stored name. UNZ_END_OF_LIST_OF_FILE when none matches; the
/// previous position is then restored.
[[nodiscard]] int unzLocateFile(unzFile file, const char* fileName, NameComparer comparer);

/// The entry's stored bytes, straight from the archive file: `size` bytes from `position`.
class CArchiveDataSource final : public IReadStage {
public:
    explicit CArchiveDataSource(CFileTracker& archiveFile) noexcept : archiveFile(archiveFile) {}

    void begin(ZPOS64_T position, ZPOS64_T size) noexcept
    {
        dataPosition = position;
        left = size;
    }

    /// As minizip reads: the count, 0 at the end, or UNZ_ERRNO when the file ends before the
    /// stated size or fails.
    std::int64_t read(unsigned char* buffer, std::size_t size) override;

private:
    CFileTracker& archiveFile;
    ZPOS64_T dataPosition = 0; ///< where the next stored byte lies in the archive file
    ZPOS64_T left = 0;         ///< stored bytes still to read
};

/// The entry that is open for reading on one minizip handle. minizip opens every entry and
/// checks its local header. Stored entries are then read by minizip itself; the others are
/// read raw from the archive file and go through the entry's chain of stages.
///
/// Opening again while an entry is open closes the open one first, as minizip does. Closing
/// when nothing is open does nothing.
class CCurrentFile {
public:
    /// `archiveFile` is the table that the handle was opened with; it must outlive the entry.
    explicit CCurrentFile(CFileTracker& archiveFile) noexcept : source(archiveFile) {}
    CCurrentFile(const CCurrentFile&) = delete;
    CCurrentFile& operator=(const CCurrentFile&) = delete;

    /// Opens the current entry, whose record `info` is. `password` null or empty: none. An
    /// unencrypted entry is read as it is, with or without a password. An encrypted one needs
    /// the password, whose check byte is verified here. Refuses what checkReadable refuses, and
    /// entries whose compressed size or local header offset is in Zip64 form, or whose Zip64
    /// extra field lacks a value that the record defers to it.
    [[nodiscard]] int open(unzFile file, const unz_file_info64& info, const crypto::CSecretBytes* password);
    /// Like unzReadCurrentFile: the count read (fewer than `size` only at the end, 0 there) or a
    /// negative minizip or zlib result.
    [[nodiscard]] int read(unzFile file, void* buffer, unsigned size);
    /// Ends the entry. UNZ_CRCERROR when the entry was read to its end and its CRC does not
    /// match, or its data ended before the size that the archive states.
    [[nodiscard]] int close(unzFile file);

    /// Why the last open or close failed with one of the layer's own results or a CRC
    /// failure, for people to read; empty after any other result.
    const std::string& getFailureText() const noexcept { return failureText; }

private:
    /// Chain: read from the archive file here and handed to the chain of stages.
    enum class Mode { Closed, Minizip, Chain };

    /// The facts that the stages depend on, with the true uncompressed size; fails where the
    /// Zip64 extra field cannot be used.
    [[nodiscard]] int readFacts(unzFile file, const unz_file_info64& info, CEntryFacts& facts,
                                bool& sizeKnownToMinizip);
    [[nodiscard]] int openChain(unzFile file, const CEntryFacts& facts,
                                const crypto::CSecretBytes* password);
    void discard(unzFile file) noexcept;
    int fail(int result, std::string why);
    int fail(CStageResult result);

    CArchiveDataSource source;
    CReadChain chain;
    Mode mode = Mode::Closed;
    /// A read came back short: the data ended there (minizip's path; the chain keeps its own).
    bool endSeen = false;
    std::string failureText;
};

} // namespace tessim::detail::unzcompat
