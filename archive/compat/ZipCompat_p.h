#pragma once

// What the writer needs of minizip beyond what the system's minizip 1.1 does correctly, built on
// its public API: traditional PKWARE encryption that other tools can open. That minizip ends the
// encryption header with two check bytes taken from the caller's `crcForCrypting` instead of the
// entry's CRC, so nothing (minizip itself included) accepts the password for what it writes.
// Here an encrypted entry goes through the entry's chain of stages (stages/EntryStages_p.h),
// deflated and encrypted with a header whose check byte is the DOS time's high byte, in the
// data-descriptor form that lets it stream (DescriptorForm_p.h), and the result is handed to
// minizip in raw mode with its true size and CRC.
// Unencrypted entries go to minizip unchanged where minizip's own zlib deflate makes what the
// codec table's encoder makes; an entry that another engine compresses (ISA-L at the fast levels)
// goes through the same chain, without the encryption, and into minizip raw. The functions keep minizip's names and result
// codes so that the writer reads as if a minizip that got this right offered them.
//
// WinZip AES entries go the same way, encrypted by the chain as the data comes (nothing is held),
// with the AES extra field in both headers, over any method that the chain compresses. That
// minizip takes no method but stored and deflate, 99 no more than bzip2's 12, so every entry
// whose headers must say another method is opened under one that minizip takes and marked
// (CMethodMark): its method is set in the local header when the entry is closed, and in the
// central directory by markMethods once minizip has written it.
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

#include "DescriptorForm_p.h"
#include "FileTracker_p.h"
#include "ForwardOnlyFile_p.h"

#include <archive/crypto/SecretBytes_p.h>
#include <archive/stages/EntryStages_p.h>

#include <framework/Streams.h>

#include <zip.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessim::detail::zipcompat {

/// An entry whose headers must say another method than minizip could be told: where its local
/// header starts, the method that minizip wrote and the one that the entry has. minizip 1.1
/// refuses every method but stored and deflate even for raw entries, 99 (AES) included, so such
/// an entry is opened in minizip under a method that it takes (stored; deflate for an AES entry
/// of deflate) and its method set in the local header when it is closed, and in its central
/// header once minizip has written the directory (markMethods). The one mark serves the methods
/// beyond deflate and WinZip AES alike: an AES entry's mark says 99 and carries where its AES
/// field (0x9901) lies and the real method that the field names.
struct CMethodMark {
    ZPOS64_T localHeaderAt = 0;
    /// What minizip wrote into both headers.
    std::uint16_t written = 0;
    /// What the headers are to say.
    std::uint16_t method = 0;
    /// An AES entry: the distance from its local header's start to its AES field, the real method
    /// that the field was given when the entry was opened and the one that it is to name (stored
    /// for an entry that stayed empty).
    std::optional<ZPOS64_T> aesFieldOffset;
    std::uint16_t aesWritten = 0;
    std::uint16_t aesMethod = 0;
};

/// The entry being written on one minizip handle.
///
/// Every entry streams into the archive as it is compressed. A traditionally encrypted one is
/// written in the data-descriptor form (CDescriptorForm), whose encryption header ends in a check
/// byte from the entry's time rather than from the CRC of all of its data; on a forward-only file
/// every entry is.
class CCurrentEntry {
public:
    /// `tracker` is the table that the handle was opened with; it must outlive the entry.
    /// `forwardOnly`, when the archive goes to a sink that cannot seek, is the file that the
    /// handle writes into: every entry is then written in the data-descriptor form, and the
    /// central directory held until the archive is complete.
    explicit CCurrentEntry(detail::CFileTracker& tracker, CForwardOnlyFile* forwardOnly = nullptr) noexcept
        : tracker(tracker), forwardOnly(forwardOnly), descriptor(tracker, forwardOnly)
    {
    }
    CCurrentEntry(const CCurrentEntry&) = delete;
    CCurrentEntry& operator=(const CCurrentEntry&) = delete;
    ~CCurrentEntry();

    /// Like minizip's zipOpenNewFileInZip4_64, with the password as secret bytes (null or empty:
    /// none). With `raw` the call goes to minizip as it is (stored or deflate, no password). A
    /// stored or deflated entry without a password where minizip compresses as the codec table
    /// would (chooseWritePath: zlib's levels) goes to minizip as it is too. Otherwise the entry is
    /// compressed here by the codec table's encoder for `method` and its settings (ISA-L's fast
    /// levels, bzip2, LZMA, zstd, xz), encrypted where there is a password, and opened in minizip
    /// as a raw entry with flag bit 0 set for the password and the flags that the encoder's stream
    /// needs (LZMA's bit 1). minizip 1.1 takes no other method than stored and deflate, so those
    /// entries are opened as stored and their method is set when they are closed (see
    /// CMethodMark); an entry that stays empty stays stored. With a password and an AES strength
    /// (setAesStrength) the chain encrypts with WinZip AES, whatever the method, the AES field
    /// naming the real method is added to both headers' extra fields and the entry's method
    /// becomes 99 through the same mark. `crcForCrypting` is not used, since
    /// the check byte comes from the entry's own CRC. A method without an encoder in this build
    /// gives ZIP_PARAMERROR.
    ///
    /// With `raw` the caller hands over the entry's data as it is to be stored, of any method
    /// (one that minizip does not take goes through the mark) and with the flags that it needs
    /// in `flagBase` (an encrypted entry's bit 0); it must be closed with zipCloseFileInZipRaw64.
    /// Flag bit 3 in `flagBase` gives the entry the data-descriptor form. A password with `raw`
    /// gives ZIP_PARAMERROR: raw data is encrypted already or not at all. On a forward-only file
    /// a raw entry takes the data-descriptor form, as every entry there does.
    [[nodiscard]] int zipOpenNewFileInZip4_64(zipFile file, const char* fileName,
                                              const zip_fileinfo* info, const void* extraLocal,
                                              uInt extraLocalSize, const void* extraGlobal,
                                              uInt extraGlobalSize, const char* comment,
                                              int method, int level, int raw, int windowBits,
                                              int memLevel, int strategy,
                                              const crypto::CSecretBytes* password,
                                              uLong crcForCrypting, uLong versionMadeBy,
                                              uLong flagBase, int zip64);
    /// Like zipWriteInFileInZip. For an entry of the chain the data goes into the chain. An
    /// empty write does not reach minizip, which would reset the entry's CRC for a null `data`.
    [[nodiscard]] int zipWriteInFileInZip(zipFile file, const void* data, unsigned size);
    /// Like zipCloseFileInZip. An entry of the chain is finished here: the rest of its data
    /// (with an encrypted entry's header, all of it) is written and the entry closed with its
    /// size and CRC. The local header's Zip64 sizes
    /// are then filled in. The entry is closed afterwards whatever the result.
    [[nodiscard]] int zipCloseFileInZip(zipFile file);
    /// Like zipCloseFileInZipRaw64, for an entry opened with `raw`: closes it with the CRC and
    /// uncompressed size given, sets its method and, for an entry in the data-descriptor form,
    /// writes its descriptor. The entry is closed whatever the result. ZIP_PARAMERROR when no raw
    /// entry is open.
    [[nodiscard]] int zipCloseFileInZipRaw64(zipFile file, ZPOS64_T uncompressedSize, uLong crc);
    /// Like zipClose: an entry that is still open is finished first, as minizip finishes one
    /// itself, so that an encrypted entry keeps the data written so far. On a forward-only file
    /// the central directory and end records are held, for completeArchive. minizip's handle is
    /// freed whatever the result; the first failure is returned.
    [[nodiscard]] int zipClose(zipFile file, const char* comment);


    /// The entries written so far whose central headers still say what minizip was told.
    const std::vector<CMethodMark>& getMethodMarks() const noexcept { return methodMarks; }
    /// An entry of 4 GiB or more was written whose central header completeArchive must join
    /// with its local one.
    bool hasZip64Entries() const noexcept { return zip64Entries; }

    /// How the entries opened from now on with a password are encrypted: 0 traditionally, 1, 2, 3
    /// with WinZip AES-128, -192, -256 (AE-2: the CRC is left 0 and the authentication code alone
    /// vouches for the data).
    void setAesStrength(unsigned strength) noexcept { aesStrength = strength; }

    /// The next entry opened takes data that the caller has compressed with the entry's method
    /// already: it goes through the chain unchanged but for the encryption, into minizip raw, and
    /// is closed with the CRC and size that setCompressedFacts gives (without them the close
    /// fails with ZIP_PARAMERROR, leaving an entry that readers report as damaged).
    void expectCompressedData() noexcept { compressedNext = true; }
    /// The CRC and size of the data of the open entry of compressed data.
    void setCompressedFacts(std::uint32_t crc, std::uint64_t size) noexcept { chain.setCompressedFacts(crc, size); }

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

    [[nodiscard]] int finishChained(zipFile file);
    /// Makes the entry whose local header begins now one whose headers are to say `method`
    /// where minizip writes `written` (see CMethodMark). False when the position cannot be told.
    [[nodiscard]] bool markMethodFromHere(int written, std::uint16_t method);
    /// Sets the method in the open or closed entry's local header, where minizip wrote the
    /// mark's `written`, and an AES entry's real method in its AES field where that changed.
    [[nodiscard]] int applyLocalMark(const CMethodMark& mark);
    /// applyLocalMark for the closed entry, unless its header was made final with the mark
    /// already (the data-descriptor form); keeps the mark for its central header.
    [[nodiscard]] int markLocalMethod();
    /// For an entry in the data-descriptor form, before its first data or at its close: its
    /// mark set and its local header made final.
    [[nodiscard]] int makeHeaderFinal();
    /// After minizip has closed an entry in the data-descriptor form: its descriptor.
    [[nodiscard]] int finishDescriptor(std::uint32_t crc, std::uint64_t uncompressedSize);
    /// Finishes the Zip64 extra field that minizip reserved in the entry's local header and left
    /// with zero sizes: for an entry below 4 GiB, the growth hint of its central header and the
    /// central header's version needed. Touches nothing that is not exactly as minizip writes it.
    /// `becameHint`, when given, tells whether the field became the growth hint.
    [[nodiscard]] int fillLocalZip64Field(bool* becameHint = nullptr);
    void discard() noexcept;

    detail::CFileTracker& tracker;
    CForwardOnlyFile* forwardOnly;
    /// The open entry's data-descriptor form, when it has it: every entry on a forward-only file,
    /// and traditionally encrypted ones, which then stream instead of being held until their CRC
    /// is known. Other entries on a seekable file keep minizip's form, sizes in the local header.
    CDescriptorForm descriptor;
    /// What minizip itself compressed of an entry in the descriptor form: its CRC and size are
    /// minizip's own, which it does not hand out.
    std::uint32_t plainCrc = 0;
    std::uint64_t plainSize = 0;
    /// Where the open entry's local header starts, its name's length and that of the caller's
    /// local extra fields; no position when the header has no Zip64 field of minizip's.
    std::optional<ZPOS64_T> localHeaderAt;
    std::size_t nameLength = 0;
    /// The local extra fields that the caller gave, which come before minizip's Zip64 field.
    std::size_t localExtraLength = 0;
    /// The entry's central header carries a growth hint as large as its local Zip64 field.
    bool hinted = false;
    bool zip64Entries = false;

    unsigned aesStrength = 0;
    bool compressedNext = false;

    /// minizip has an entry open that this object began.
    bool entryOpen = false;
    /// The open entry goes through the chain, not minizip's own deflate.
    bool throughChain = false;
    /// The open entry is encrypted with WinZip AES.
    bool aesEntry = false;
    /// The open entry's data is the caller's, as it is to be stored (`raw`).
    bool rawEntry = false;
    // Only while throughChain:
    CRawEntrySink sink;
    CWriteChain chain;
    /// The result of a write that failed part-way; the entry then fails with it.
    int failure = ZIP_OK;
    /// The open entry's mark, when minizip was told another method than its headers are to say.
    std::optional<CMethodMark> pendingMark;
    std::vector<CMethodMark> methodMarks;
};

/// Sets the methods that `marks` name in the central headers of the archive that ends at `end`,
/// which minizip has just finished, and the real method in the AES field of an AES entry whose
/// field changed. False, with nothing changed, when the directory is not where the end records
/// say, a marked entry is not in it or its header does not say what minizip was told; throws
/// what the stream throws.
[[nodiscard]] bool markMethods(vesk::IInOutStream& file, std::int64_t end, const std::vector<CMethodMark>& marks);

/// Does what minizip's zipClose leaves undone, on the archive file that it has just finished
/// and asked to close (`file`, where minizip left it: at the archive's end):
/// - cuts off older bytes after the archive's end;
/// - sets the methods that `marks` name in their central headers (markMethods), where minizip
///   wrote stored for a method it cannot write;
/// - adds the Zip64 end of central directory record and its locator when the central directory
///   holds 65 535 entries or more and minizip left them out, in front of the end record and the
///   archive comment; an archive that has them, or needs none, is left as it is;
/// - with `zip64Entries` (CCurrentEntry::hasZip64Entries), gives the central headers of entries
///   of 4 GiB or more the Zip64 field of their local headers in place of the growth hint that
///   stood for it and the field that minizip added, writing the directory anew.
/// Cutting is tidying: the old bytes lie outside the archive, which readers find from its end
/// record, so a file system that cannot tell the position or shorten the file leaves them and
/// nothing is reported. Failing to add records that the archive needs is a failure: throws what
/// the stream throws. False when the methods could not be set: the directory is not the one
/// minizip wrote.
[[nodiscard]] bool completeArchive(vesk::IInOutStream& file, bool zip64Entries, const std::vector<CMethodMark>& marks);

} // namespace tessim::detail::zipcompat
