#pragma once

// What the reader needs of minizip beyond what the system's minizip 1.1 offers, under minizip's
// names and result codes so that the reader reads as if a newer minizip offered them:
// - the archive's central directory read by the layer itself (CUnzArchive): any comment the
//   format allows, data in front of the archive, Zip64 in every form and on every data model,
//   and a directory that cannot be read whole refused at once instead of entries read under
//   misparsed names;
// - moving to the first, next or any numbered entry and getting its record and full name in
//   one call;
// - finding an entry with a caller's name comparer, for names of any length up to 65 535 bytes,
//   with the previous position restored when nothing matches;
// - every entry's data read from the archive file in large pieces and handed to the entry's
//   chain of stages (stages/EntryStages_p.h), which decrypts, decodes and checks it, after its
//   local record was checked against the central directory and against the records around it.
// The format's bytes are parsed in format/, never here.

#include "UnzipArchive_p.h"

#include <archive/crypto/SecretBytes_p.h>
#include <archive/format/Records_p.h>
#include <archive/stages/EntryStages_p.h>

#include <unzip.h>

#include <cstdint>
#include <string>

namespace tessim::detail::unzcompat {

/// Longest stored name: the ZIP format keeps name lengths in two bytes.
inline constexpr uLong maxNameBytes = format::maxFieldLength;

using NameComparer = int (*)(CUnzArchive* file, const char* storedName, const char* soughtName);

/// unzOpen2_64: opens `archive` (whose functions the caller chose) and reads its directory.
/// Returns the archive, or null when the file cannot be opened or is no sound archive.
[[nodiscard]] CUnzArchive* unzOpen2_64(const void* path, CUnzArchive& archive);

/// unzClose: closes the file. UNZ_OK or UNZ_ERRNO.
[[nodiscard]] int unzClose(CUnzArchive* file);

/// unzGetCurrentFileInfo64: the current entry's record, name (with a zero after it when there
/// is room), extra field and comment, as much of each as the buffers hold.
[[nodiscard]] int unzGetCurrentFileInfo64(CUnzArchive* file, unz_file_info64* info, char* fileName,
                                          uLong fileNameBufferSize, void* extraField,
                                          uLong extraFieldBufferSize, char* comment,
                                          uLong commentBufferSize);

/// Moves to the first entry and fills `info`, the name and the extra field and comment like
/// unzGetCurrentFileInfo64 above. UNZ_END_OF_LIST_OF_FILE when the archive has no entry.
[[nodiscard]] int unzGoToFirstFile2(CUnzArchive* file, unz_file_info64* info, char* fileName,
                                    uLong fileNameBufferSize, void* extraField,
                                    uLong extraFieldBufferSize, char* comment,
                                    uLong commentBufferSize);

/// Moves to the next entry and fills the same as unzGoToFirstFile2. UNZ_END_OF_LIST_OF_FILE
/// after the last entry, the position unchanged.
[[nodiscard]] int unzGoToNextFile2(CUnzArchive* file, unz_file_info64* info, char* fileName,
                                   uLong fileNameBufferSize, void* extraField,
                                   uLong extraFieldBufferSize, char* comment,
                                   uLong commentBufferSize);

/// Moves to entry number `entry` (from 0, in archive order) and fills the same as
/// unzGoToFirstFile2; minizip's unzGoToFilePos64 by number. UNZ_END_OF_LIST_OF_FILE, the
/// position unchanged, when the archive has fewer entries.
[[nodiscard]] int unzGoToEntry(CUnzArchive* file, std::uint64_t entry, unz_file_info64* info,
                               char* fileName, uLong fileNameBufferSize);

/// Moves to the first entry in archive order for which `comparer(file, storedName, fileName)`
/// returns 0, handing it the full stored name. UNZ_END_OF_LIST_OF_FILE when none matches; the
/// previous position is then restored.
[[nodiscard]] int unzLocateFile(CUnzArchive* file, const char* fileName, NameComparer comparer);

/// The entry's stored bytes, straight from the archive file: `size` bytes from `position`.
class CArchiveDataSource final : public IReadStage {
public:
    explicit CArchiveDataSource(CUnzArchive& archive) noexcept : archive(archive) {}

    void begin(std::uint64_t position, std::uint64_t size) noexcept
    {
        dataPosition = position;
        left = size;
    }

    /// The count, 0 at the end, or UNZ_ERRNO when the file ends before the stated size or fails.
    std::int64_t read(unsigned char* buffer, std::size_t size) override;

private:
    CUnzArchive& archive;
    std::uint64_t dataPosition = 0; ///< where the next stored byte lies in the archive file
    std::uint64_t left = 0;         ///< stored bytes still to read
};

/// The entry that is open for reading on one archive. Opening again while an entry is open
/// closes the open one first, as minizip does. Closing when nothing is open does nothing.
class CCurrentFile {
public:
    /// `archive` must outlive the entry.
    explicit CCurrentFile(CUnzArchive& archive) noexcept : archive(archive), source(archive) {}
    CCurrentFile(const CCurrentFile&) = delete;
    CCurrentFile& operator=(const CCurrentFile&) = delete;

    /// Opens the archive's current entry. `password` null or empty: none. An unencrypted entry
    /// is read as it is, with or without a password; an encrypted one needs the password, whose
    /// check byte is verified here. Refuses what the stages refuse (stages/EntryStages_p.h), and
    /// a local record that does not match the central directory or that overlaps another
    /// entry's or the directory (UNZ_BADZIPFILE), with the reason in getFailureText().
    [[nodiscard]] int open(const crypto::CSecretBytes* password);
    /// Like unzReadCurrentFile: the count read (fewer than `size` only at the end, 0 there) or a
    /// negative minizip or zlib result.
    [[nodiscard]] int read(void* buffer, unsigned size);
    /// Ends the entry: UNZ_OK, or why the data read to its end is not what the archive states
    /// (see CReadChain::verdict).
    [[nodiscard]] int close();

    /// For copying the current entry as it is stored: where its data starts in the archive file
    /// and its local header's extra fields, after its local record was checked as open() checks
    /// it. UNZ_OK; UNZ_ERRNO when the file fails; UNZ_BADZIPFILE with getFailureText() saying why;
    /// UNZ_PARAMERROR when not positioned. Touches no entry open for reading.
    [[nodiscard]] int locateStored(std::uint64_t& dataStart, std::string& localExtra);

    /// Why the last open or close failed with one of the layer's own results or a data check,
    /// for people to read; empty after any other result.
    const std::string& getFailureText() const noexcept { return failureText; }

private:
    /// Where the current entry's data starts, after its local record was checked; 0 with the
    /// failure in `result` otherwise. `local`, when given, receives the local header's fixed part.
    std::uint64_t locateData(const format::CDirectoryEntry& entry, std::size_t number, int& result,
                             format::CLocalHeader* local = nullptr);
    int fail(int result, std::string why);
    int fail(CStageResult result);

    CUnzArchive& archive;
    CArchiveDataSource source;
    CReadChain chain;
    bool entryOpen = false;
    std::string failureText;
};

} // namespace tessim::detail::unzcompat
