#pragma once

// What the writer needs of minizip beyond what the system's minizip 1.1 does correctly, built on
// its public API: traditional PKWARE encryption that other tools can open. That minizip ends the
// encryption header with two check bytes taken from the caller's `crcForCrypting` instead of the
// entry's CRC, so nothing (minizip itself included) accepts the password for what it writes.
// Here an encrypted entry goes through the entry's chain of stages (stages/EntryStages_p.h),
// deflated and encrypted with a header whose check byte is the real CRC's high byte, and the
// result is handed to minizip in raw mode with its true size and CRC.
// Unencrypted entries go to minizip unchanged. The functions keep minizip's names and result
// codes so that the writer reads as if a minizip that got this right offered them.
//
// WinZip AES entries go the same way, encrypted by the chain as the data comes (nothing is held),
// with the AES extra field in both headers. That minizip takes no method but stored and deflate,
// so the entry is opened under its real method, and the method becomes 99 (AES) afterwards: in
// the local header when the entry is closed, in the central directory by markAesEntries once
// minizip has written it.
//
// Three more faults of that minizip are mended here:
// - With the Zip64 option it gives every local header a Zip64 extra field and, for entries
//   below 4 GiB, leaves its sizes at zero while the header holds the real ones; 7-Zip reports
//   such headers as errors. The sizes are filled in once minizip has finished the entry.
// - When opening fails after the file was opened (an I/O failure while it loads the central
//   directory), minizip returns without closing the file. CFileTracker closes it.
// - It writes the Zip64 end records only when the central directory starts beyond 4 GiB, not
//   when the entries number 65 535 or more: the end record then says 65 535 and nothing holds
//   the true count. completeZip64End adds the records to such a finished archive.
// - Adding to an archive, it writes over the old central directory and comment in place and
//   never shortens the file, so an archive that ends up shorter than before (a long comment
//   dropped) keeps the old bytes after its end. trimAfterEnd cuts them off.

#include "FileTracker_p.h"

#include <archive/crypto/SecretBytes_p.h>
#include <archive/stages/EntryStages_p.h>

#include <framework/Streams.h>

#include <zip.h>

#include <cstdint>
#include <optional>

namespace tessim::detail::zipcompat {

/// The entry being written on one minizip handle.
///
/// A traditionally encrypted entry's compressed bytes are held by its chain until the entry is
/// closed: the encryption header, which comes before them, ends in the CRC of all of the data.
/// Nothing of it reaches the archive before then. An AES entry's reach the archive as they come.
class CCurrentEntry {
public:
    /// `tracker` is the table that the handle was opened with; it must outlive the entry.
    explicit CCurrentEntry(detail::CFileTracker& tracker) noexcept : tracker(tracker) {}
    CCurrentEntry(const CCurrentEntry&) = delete;
    CCurrentEntry& operator=(const CCurrentEntry&) = delete;
    ~CCurrentEntry();

    /// Like minizip's zipOpenNewFileInZip4_64, with the password as secret bytes (null or empty:
    /// none). Without a password the call goes to minizip as it is. With one (and `raw` 0) the entry is deflated here with `level`, `windowBits`,
    /// `memLevel` and `strategy` and opened in minizip as a raw entry with flag bit 0 set;
    /// `crcForCrypting` is not used, since the check byte comes from the entry's own CRC.
    /// Encryption needs `method` Z_DEFLATED; other methods with a password give ZIP_PARAMERROR.
    [[nodiscard]] int zipOpenNewFileInZip4_64(zipFile file, const char* fileName,
                                              const zip_fileinfo* info, const void* extraLocal,
                                              uInt extraLocalSize, const void* extraGlobal,
                                              uInt extraGlobalSize, const char* comment,
                                              int method, int level, int raw, int windowBits,
                                              int memLevel, int strategy,
                                              const crypto::CSecretBytes* password,
                                              uLong crcForCrypting, uLong versionMadeBy,
                                              uLong flagBase, int zip64);
    /// Like zipWriteInFileInZip. For an encrypted entry the data goes into the chain. An
    /// empty write does not reach minizip, which would reset the entry's CRC for a null `data`.
    [[nodiscard]] int zipWriteInFileInZip(zipFile file, const void* data, unsigned size);
    /// Like zipCloseFileInZip. An encrypted entry is finished here: its header and ciphertext
    /// are written and the entry closed with its size and CRC. The local header's Zip64 sizes
    /// are then filled in. The entry is closed afterwards whatever the result.
    [[nodiscard]] int zipCloseFileInZip(zipFile file);
    /// Like zipClose: an entry that is still open is finished first, as minizip finishes one
    /// itself, so that an encrypted entry keeps the data written so far. minizip's handle is
    /// freed whatever the result; the first failure is returned.
    [[nodiscard]] int zipClose(zipFile file, const char* comment);

    bool isEncrypting() const noexcept { return encrypting; }

    /// How the entries opened from now on with a password are encrypted: 0 traditionally, 1, 2, 3
    /// with WinZip AES-128, -192, -256 (AE-2: the CRC is left 0 and the authentication code alone
    /// vouches for the data).
    void setAesStrength(unsigned strength) noexcept { aesStrength = strength; }
    /// Entries that minizip was given on this handle, and how many of them are AES entries.
    std::uint64_t getEntriesOpened() const noexcept { return entriesOpened; }
    std::uint64_t getAesEntriesOpened() const noexcept { return aesEntriesOpened; }

private:
    /// What the chain writes: minizip's raw entry, in pieces that its 32-bit sizes hold.
    class CRawEntrySink final : public IWriteStage {
    public:
        void begin(zipFile handle) noexcept { file = handle; }
        int write(const unsigned char* data, std::size_t size) override;
        int finish() override { return ZIP_OK; }

    private:
        zipFile file = nullptr;
    };

    [[nodiscard]] int finishEncrypted(zipFile file);
    /// Writes the entry's sizes into its local header's Zip64 extra field, where minizip left
    /// zeros; touches nothing that is not exactly as minizip writes it.
    [[nodiscard]] int fillLocalZip64Sizes();
    /// Writes method 99 into the open AES entry's local header, where minizip put the real one.
    [[nodiscard]] int markLocalAes();
    void discard() noexcept;

    detail::CFileTracker& tracker;
    /// Where the open entry's local header starts, its name's length and the length of the extra
    /// field that minizip was given (the Zip64 field follows it); no position when the header
    /// needs nothing filled in.
    std::optional<ZPOS64_T> localHeaderAt;
    std::size_t nameLength = 0;
    std::size_t localExtraLength = 0;
    bool zip64Header = false;
    /// The open entry is an AES entry of this real method.
    bool aesEntry = false;
    std::uint16_t aesRealMethod = 0;

    unsigned aesStrength = 0;
    std::uint64_t entriesOpened = 0;
    std::uint64_t aesEntriesOpened = 0;

    /// minizip has an entry open that this object began.
    bool entryOpen = false;
    bool encrypting = false;
    // Only while encrypting:
    CRawEntrySink sink;
    CWriteChain chain;
    /// The result of a write that failed part-way; the entry then fails with it.
    int failure = ZIP_OK;
};

/// Adds the Zip64 end of central directory record and its locator to an archive that minizip
/// has just finished, when its central directory holds 65 535 entries or more and minizip left
/// them out. Anything else, archives that already have them included, is left as it is. Throws
/// what the stream throws.
void completeZip64End(vesk::IInOutStream& file);

/// Sets method 99 (AES) in the central headers of the archive that minizip has just finished at
/// `end`, for those of its last `newEntries` headers that are encrypted, carry an AES extra field
/// and a method other than 99: the AES entries that CCurrentEntry opened under their real
/// method. Headers of older entries are not touched. Returns how many were marked: 0 when the
/// end is not as minizip writes it. Throws what the stream throws.
[[nodiscard]] std::uint64_t markAesEntries(vesk::IInOutStream& file, std::int64_t end, std::uint64_t newEntries);

/// Cuts the file back to `end`, where minizip finished writing, when older bytes follow. A
/// file system that cannot shorten files leaves them: they lie outside the archive, which
/// readers find from its end record. Throws what the stream throws otherwise.
void trimAfterEnd(vesk::IInOutStream& file, std::int64_t end);

} // namespace tessim::detail::zipcompat
