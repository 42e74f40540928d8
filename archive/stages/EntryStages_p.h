#pragma once

// The one place that decides which stages an entry's data goes through and strings them
// together: decrypt → decode → check when reading, encode → encrypt when writing. The
// compatibility layer asks here and holds no such decision of its own.

#include "Stage_p.h"

#include <archive/codec/Codec_p.h>
#include <archive/codec/CodecStages_p.h>
#include <archive/codec/DataCheck_p.h>
#include <archive/crypto/PkwareDecrypt_p.h>
#include <archive/crypto/PkwareEncrypt_p.h>
#include <archive/crypto/SecretBytes_p.h>
#include <archive/crypto/WinZipAesDecrypt_p.h>
#include <archive/crypto/WinZipAesEncrypt_p.h>
#include <archive/format/ExtraFields_p.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tessim::detail {

/// What the central directory says of an entry, as far as its stages depend on it.
struct CEntryFacts {
    std::uint32_t method = 0;
    std::uint32_t flags = 0;
    std::uint32_t crc = 0;
    /// The DOS date in the high half, the time in the low half.
    std::uint32_t dosDateTime = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    /// The AES extra field; what counts only for entries of method 99.
    format::CAesExtra aes;
};

/// Whether the entry's data is encrypted, and so needs the password: traditionally (flag bit 0)
/// or with AES (method 99).
bool needsPassword(const CEntryFacts& facts) noexcept;

/// Whether this build can read the entry at all: its encryption and its method. Fails with
/// resultUnsupported and why; an AES entry without a usable AES extra field with
/// resultBadArchive.
CStageResult checkReadable(const CEntryFacts& facts);

/// Whether a readable entry can be read as the archive states it: a stored entry whose two sizes
/// disagree, or an AES entry too short for its salt, verifier and code, is corrupt
/// (resultBadArchive); an encrypted entry needs the password (resultPasswordRequired without
/// one).
CStageResult checkReadPlan(const CEntryFacts& facts, bool havePassword);

/// The chain that one entry at a time is read through. The decoders and the input buffer stay
/// from entry to entry, so that walking many small entries does not allocate for each.
class CReadChain {
public:
    /// Begins reading the entry whose stored bytes `source` gives; `password` is null for an
    /// entry that is not encrypted. An encrypted entry's header is read and its check byte (or
    /// AES password verifier) compared here, so that a wrong password fails now rather than
    /// giving garbage.
    [[nodiscard]] CStageResult open(const CEntryFacts& facts, IReadStage& source,
                                    const crypto::CSecretBytes* password);
    /// Like IReadStage::read, from the last stage.
    [[nodiscard]] std::int64_t read(unsigned char* buffer, std::size_t size);
    /// Whether the data read matched the entry's size and CRC (see CDataCheck::verdict) and,
    /// once it was read to its stated size, whether the stored data ends exactly there: data
    /// beyond the stated size, or stored bytes beyond the end of the compressed stream, are as
    /// corrupt as data that stops short. An AES entry read to its stated size must also match
    /// its authentication code; a mismatch is reported before a CRC mismatch, since it says more.
    [[nodiscard]] CStageResult verdict();
    /// Ends the entry's stages; the decoders stay for the next.
    void close() noexcept;

private:
    codec::CCodec* decoderFor(std::uint32_t method);

    std::vector<std::pair<std::uint32_t, std::unique_ptr<codec::CCodec>>> decoders;
    std::vector<unsigned char> input;
    std::optional<crypto::CPkwareDecryptStage> decrypt;
    std::optional<crypto::CAesDecryptStage> aesDecrypt;
    std::optional<codec::CDecodeStage> decode;
    std::optional<codec::CDataCheck> check;
};

/// Who compresses an entry being written: minizip as it is, or the chain below.
enum class WritePath { Minizip, Chain };

/// minizip compresses an unencrypted entry itself when the codec table's encoder for its method
/// and settings writes what minizip would (zlib's); an entry of another engine (ISA-L's fast
/// levels) goes through the chain and into minizip raw, and so does an encrypted one, since
/// minizip writes an encryption header that no reader accepts.
WritePath chooseWritePath(bool encrypting, std::uint32_t method,
                          const codec::CEncoderSettings& settings) noexcept;

/// The chain that an entry is written through when minizip does not compress it: encoded, then
/// encrypted when there is a password, into the sink.
class CWriteChain {
public:
    /// Begins an entry of `method` encoded with `settings`. With `password` (not null, not
    /// empty) it is encrypted, traditionally when `aesStrength` is 0 and with WinZip AES of that
    /// strength (1, 2, 3) otherwise; `password` null or empty leaves it unencrypted. The encoder
    /// is started first, so that settings that it refuses fail before anything reaches the sink:
    /// zlib's result then, resultParamError for a method that cannot be written, a strength that
    /// does not exist or a strength without a password, resultInternalError without memory or
    /// when the crypto library fails. `descriptorTime`, for an entry in the data-descriptor form
    /// (general-purpose bit 3), is its DOS time: traditional encryption then takes its check byte
    /// from the time's high byte, as readers check it for such entries, and streams the entry
    /// instead of holding it until its CRC is known.
    [[nodiscard]] int open(std::uint32_t method, const codec::CEncoderSettings& settings,
                           const crypto::CSecretBytes* password, IWriteStage& sink,
                           unsigned aesStrength = 0, std::optional<std::uint16_t> descriptorTime = std::nullopt);
    /// Begins an entry whose data the caller has compressed already: what is written goes on as
    /// it is (encrypted as open() would, streaming with `descriptorTime` as open() does), and the
    /// entry's CRC and size are the ones that setCompressedFacts gives before finish(). Fails as
    /// open() does.
    [[nodiscard]] int openCompressed(const crypto::CSecretBytes* password, IWriteStage& sink,
                                     unsigned aesStrength = 0,
                                     std::optional<std::uint16_t> descriptorTime = std::nullopt);
    /// The CRC and size of the data that an entry opened with openCompressed holds.
    void setCompressedFacts(std::uint32_t dataCrc, std::uint64_t dataSize) noexcept;
    /// Whether the open entry's data was compressed by the caller.
    bool isCompressedByCaller() const noexcept { return compressedByCaller; }
    /// Encodes `size` bytes, which a traditionally encrypted entry without a descriptor time
    /// holds; the CRC and size count them once they are taken.
    [[nodiscard]] int write(const unsigned char* data, std::size_t size);
    /// Ends the data and passes everything on to the sink.
    [[nodiscard]] int finish();
    /// Ends an entry to which nothing was written as a stored one: no compressed stream at all,
    /// only the encryption header where there is one. 7-Zip, like Info-ZIP, stores empty files
    /// and refuses an empty entry that holds an xz stream. resultParamError after data.
    [[nodiscard]] int finishEmptyAsStored();
    /// Ends the entry's stages and wipes the password; the encoder stays for the next entry.
    void close() noexcept;

    std::uint32_t getCrc() const noexcept { return crc; }
    std::uint64_t getSize() const noexcept { return size; }

private:
    /// The encoder of the last entry, and what it was made for: entries of the same settings
    /// restart it, since making one allocates its window and tables (ISA-L's level buffer alone
    /// is about 300 KiB, which a tree of small files would otherwise pay for at every entry).
    std::unique_ptr<codec::CCodec> encoder;
    std::uint32_t encoderMethod = 0;
    codec::CEncoderSettings encoderSettings;
    /// Where the encoder writes: the encryption stage or the sink.
    IWriteStage* encoded = nullptr;
    std::optional<crypto::CSecretBytes> password;
    std::optional<crypto::CPkwareEncryptStage> encrypt;
    /// The traditional encryption's check byte came from the entry's time.
    bool descriptorForm = false;
    std::optional<crypto::CAesEncryptStage> aesEncrypt;
    std::optional<codec::CEncodeStage> encode;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    /// openCompressed: the bytes are copied through, and the facts come from the caller.
    bool compressedByCaller = false;
    bool factsGiven = false;
};

} // namespace tessim::detail
