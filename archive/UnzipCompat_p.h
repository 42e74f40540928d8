#pragma once

// What the reader needs of minizip beyond what the system's minizip 1.1 offers, built on its
// public API:
// - moving to the first or next entry and getting its record and full name in one call;
// - finding an entry with a caller's name comparer, for names of any length up to 65 535 bytes,
//   with the previous position restored when nothing matches;
// - opening an archive without entries, which minizip 1.1 takes for no archive at all;
// - reading entries under traditional PKWARE encryption, which that minizip has compiled out:
//   the entry is read raw, decrypted here, inflated with zlib and its CRC checked at the end;
// - the sizes of Zip64 entries: that minizip takes the 64-bit values from the Zip64 extra field
//   only when the 32-bit field equals (unsigned long)-1, which on LP64 never matches 0xFFFFFFFF.
//   The layer reads them from the extra field itself; an entry whose uncompressed size alone
//   is in Zip64 form is read raw and inflated here, since minizip would stop at 4 GiB - 1.
//   Entries whose compressed size or local header offset is in Zip64 form are refused:
//   minizip would read them from the wrong place or stop early;
// - inflating in large pieces: minizip 1.1 feeds zlib 16 KiB at a time, which costs a tenth of
//   the speed of reading a large entry. Deflated entries are inflated here.
// The functions keep minizip's names and result codes so that the reader reads as if a newer
// minizip offered them.

#include <archive/FileTracker_p.h>
#include <archive/PkwareEncryption_p.h>

#include <unzip.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessim::detail::unzcompat {

/// Results of the layer beyond minizip's own (the numbers that later minizips use for them).
enum Result : int {
    /// The entry is encrypted and no password was given.
    resultPasswordRequired = -106,
    /// The password does not open the entry: its check byte does not match.
    resultWrongPassword = -108,
    /// AES or strong encryption, or a compression method other than stored and deflate.
    resultUnsupported = -109,
};

/// Longest stored name: the ZIP format keeps name lengths in two bytes.
inline constexpr uLong maxNameBytes = 0xFFFF;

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

/// The entry that is open for reading on one minizip handle. minizip opens every entry and
/// checks its local header. Stored entries are then read by minizip itself. Deflated ones,
/// encrypted ones and those whose uncompressed size minizip has wrong (Zip64) are read here:
/// the compressed data straight from the archive file, in pieces of 256 KiB, decrypted,
/// inflated and checked. minizip would hand zlib 16 KiB at a time, and copy and checksum the
/// compressed bytes on the way, which costs a tenth of the speed of reading a large entry.
///
/// Opening again while an entry is open closes the open one first, as minizip does. Closing
/// when nothing is open does nothing.
class CCurrentFile {
public:
    /// `archiveFile` is the table that the handle was opened with; it must outlive the entry.
    explicit CCurrentFile(CFileTracker& archiveFile) noexcept : archiveFile(archiveFile) {}
    CCurrentFile(const CCurrentFile&) = delete;
    CCurrentFile& operator=(const CCurrentFile&) = delete;
    ~CCurrentFile();

    /// Opens the current entry, whose record `info` is. `password` null or empty: none. An
    /// unencrypted entry is read as it is, with or without a password. An encrypted one needs
    /// the password, whose check byte is verified here, so that a wrong password fails now
    /// rather than giving garbage. AES, strong encryption and methods other than stored and
    /// deflate are refused, and so are entries whose compressed size or local header offset is
    /// in Zip64 form, or whose Zip64 extra field lacks a value that the record defers to it.
    [[nodiscard]] int open(unzFile file, const unz_file_info64& info, const char* password);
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
    /// Raw: read from the archive file here, decrypted when encrypted, inflated and checked.
    enum class Mode { Closed, Plain, Raw };

    /// `password` null: the entry is not encrypted. `size`: its true uncompressed size.
    [[nodiscard]] int openRaw(unzFile file, const unz_file_info64& info, const char* password,
                              std::uint64_t size);
    [[nodiscard]] int readRaw(unsigned char* buffer, unsigned size);
    /// Up to `size` bytes of the entry's compressed data, as minizip reads them: the count, 0
    /// at the end, or UNZ_ERRNO when the file ends before the compressed size or fails.
    [[nodiscard]] int readCompressed(unsigned char* buffer, std::size_t size);
    void discard(unzFile file) noexcept;
    int fail(int result, std::string why);

    CFileTracker& archiveFile;
    Mode mode = Mode::Closed;
    /// A read came back short: the data ended there.
    bool endSeen = false;
    std::string failureText;

    // Only while reading raw:
    std::optional<CPkwareCipher> cipher; ///< empty for unencrypted entries
    bool deflated = false;
    bool inflating = false; ///< `inflater` is initialised; it is reset for each entry
    bool streamEnded = false;
    z_stream inflater{};
    std::vector<unsigned char> input;
    ZPOS64_T dataPosition = 0;  ///< where the next compressed byte lies in the archive file
    ZPOS64_T compressedLeft = 0; ///< compressed bytes still to read
    std::uint32_t expectedCrc = 0;
    std::uint32_t crc = 0;
    std::uint64_t remaining = 0; ///< uncompressed bytes still to come, by the archive's count
};

} // namespace tessim::detail::unzcompat
