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
// More faults of that minizip are mended here:
// - With the Zip64 option it gives every local header a 20-byte Zip64 extra field, which it
//   needs for an entry that reaches 4 GiB since sizes are known only at its end, and for
//   entries below 4 GiB leaves its sizes at zero while the header holds the real ones (7-Zip
//   reports such headers as errors); the central header has no such field, and says version 2.0
//   where the local one says 4.5. Readers that walk the archive (zipinfo) find 20 bytes between
//   entries that the directory does not account for. So the central header is given a growth
//   hint of the same size when the entry is opened, and once minizip has finished an entry below
//   4 GiB its local Zip64 field becomes that same hint and its version needed the central's:
//   both headers then hold the same extra bytes, and neither a Zip64 field that nothing needs
//   (a central one of those 7-Zip reports too). For an entry of 4 GiB and more minizip fills
//   the local field itself and adds its own to the central header after the hint;
//   completeArchive joins the two.
// - When opening fails after the file was opened (an I/O failure while it loads the central
//   directory), minizip returns without closing the file. CFileTracker closes it.
// - It writes the Zip64 end records only when the central directory starts beyond 4 GiB, not
//   when the entries number 65 535 or more: the end record then says 65 535 and nothing holds
//   the true count. completeArchive adds the records to such a finished archive.
// - Adding to an archive, it writes over the old central directory and comment in place and
//   never shortens the file, so an archive that ends up shorter than before (a long comment
//   dropped) keeps the old bytes after its end. completeArchive cuts them off.
// completeArchive works on the stream that minizip wrote through, which CFileTracker keeps open
// after zipClose, so that the archive is opened once.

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
/// An encrypted entry's compressed bytes are held by its chain until the entry is closed: the
/// encryption header, which comes before them, ends in the CRC of all of the data. Nothing of
/// it reaches the archive before then.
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
    /// An entry of 4 GiB or more was written whose central header completeArchive must join
    /// with its local one.
    bool hasZip64Entries() const noexcept { return zip64Entries; }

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
    /// Finishes the Zip64 extra field that minizip reserved in the entry's local header and left
    /// with zero sizes: for an entry below 4 GiB, the growth hint of its central header and the
    /// central header's version needed. Touches nothing that is not exactly as minizip writes it.
    [[nodiscard]] int fillLocalZip64Field();
    void discard() noexcept;

    detail::CFileTracker& tracker;
    /// Where the open entry's local header starts, its name's length and that of the caller's
    /// local extra fields; no position when the header has no Zip64 field of minizip's.
    std::optional<ZPOS64_T> localHeaderAt;
    std::size_t nameLength = 0;
    std::size_t localExtraLength = 0;
    /// The entry's central header carries a growth hint as large as its local Zip64 field.
    bool hinted = false;
    bool zip64Entries = false;

    /// minizip has an entry open that this object began.
    bool entryOpen = false;
    bool encrypting = false;
    // Only while encrypting:
    CRawEntrySink sink;
    CWriteChain chain;
    /// The result of a write that failed part-way; the entry then fails with it.
    int failure = ZIP_OK;
};

/// Does what minizip's zipClose leaves undone, on the archive file that it has just finished
/// and asked to close (`file`, where minizip left it: at the archive's end):
/// - adds the Zip64 end of central directory record and its locator when the central directory
///   holds 65 535 entries or more and minizip left them out, in front of the end record and the
///   archive comment; an archive that has them, or needs none, is left as it is;
/// - cuts off older bytes after the archive's end;
/// - with `zip64Entries` (CCurrentEntry::hasZip64Entries), gives the central headers of entries
///   of 4 GiB or more the Zip64 field of their local headers in place of the growth hint that
///   stood for it and the field that minizip added, writing the directory anew.
/// Cutting is tidying: the old bytes lie outside the archive, which readers find from its end
/// record, so a file system that cannot tell the position or shorten the file leaves them and
/// nothing is reported. Failing to add records that the archive needs is a failure: throws what
/// the stream throws.
void completeArchive(vesk::IInOutStream& file, bool zip64Entries);

} // namespace tessim::detail::zipcompat
