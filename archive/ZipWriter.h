#pragma once

#include <archive/Export.h>
#include <archive/ZipEntryInfo.h>

#include <framework/Base.h>
#include <framework/FileSystem.h>
#include <framework/Mutex.h>
#include <framework/Streams.h>
#include <framework/String.h>
#include <framework/TimeFields.h>
#include <framework/URI.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessim {

class CZipReader;

/// The output stream of an entry whose data the caller has compressed already
/// (CZipWriter::beginAddCompressedFile): what is written to it is the entry's compressed data,
/// which the writer encrypts where it has a password and otherwise stores as it is. Since the
/// writer does not see the data itself, the caller gives its CRC-32 and size at the end.
class TESSIM_API ICompressedEntryStream : public virtual vesk::IOutStream {
public:
    ICompressedEntryStream();
    ~ICompressedEntryStream() override;

    /// Finishes the entry with the CRC-32 and the size of the data that the compressed bytes
    /// written hold, as close() finishes an entry, and throws what close() throws; the stream is
    /// closed afterwards. close() (or releasing the stream) without finish() ends the entry as
    /// damaged and throws CFileSystemError IOFailed ("zipCloseFileInZip failed", result -102):
    /// an entry whose CRC and size are not known is never finished as good. Throws
    /// CInvalidArgError for a negative size, and CFileSystemError Unsupported on a stream that
    /// compresses its data itself (beginAddFile's).
    virtual void finish(std::uint32_t crc, std::int64_t uncompressedSize) = 0;
};

/// Writes a ZIP archive entry by entry.
///
/// A writer opens the archive file at a URI through a file system in minizip's add-to-archive
/// mode: where no file exists yet a new archive is started (the file system creates the file
/// empty), on an existing archive the new entries go after its entries, and a file that is not
/// an archive is refused and left as it was. beginAddFile begins an entry named by a relative
/// URI and returns the output stream that takes its data; closing that stream finishes the
/// entry; close() writes the central directory. Entry names are stored as UTF-8 (flag bit 11),
/// every entry is deflated at the writer's level and written with Zip64 support, and the
/// archive comment is left empty.
///
/// With a password every entry is encrypted, by default with traditional PKWARE encryption,
/// which every common tool reads but which known-plaintext attacks break; setEncryption chooses
/// WinZip AES instead, which 7-Zip, WinZip and bsdtar read (Info-ZIP unzip and Python's zipfile
/// do not). Every entry is streamed: each write is compressed (and encrypted) straight into the
/// file, and memory does not grow with the entry's size. A traditionally encrypted entry is
/// written in the data-descriptor form (general-purpose bit 3: zero CRC and sizes in its local
/// header, the check byte of its encryption header taken from its DOS time, its CRC and sizes
/// in a signed data descriptor after the data), since the CRC, the other source of that byte, is
/// known only after all of the data. Other entries keep their sizes in the local header. The
/// constructor that takes an output stream writes every entry in that form, to a sink that
/// cannot seek. AES is written over every method that
/// the writer writes (CZipEntryOptions::method); 7-Zip reads all of them, bsdtar those stored
/// and deflated.
///
/// Errors are framework errors. When the file system fails, its own error is thrown unchanged
/// in type; otherwise the writer's errors carry the archive's URI as "uri" and minizip's result
/// as "result". A closed writer reports CIOError Closed "ZIP file already closed".
///
/// Heap-only and reference counted: hold it in a vesk::P. One lock serialises beginAddFile,
/// close and the entry stream's write and close, so those may run on different threads; the
/// constructor and assignment take no lock and must not run alongside another operation on the
/// same writer.
class TESSIM_API CZipWriter : public vesk::TRequireNewAlloc<vesk::CBase> {
public:
    /// The deflate level of every entry: zlib's levels. Every entry is deflated; level 0 gives
    /// deflate's stored blocks.
    enum CompLevel : std::int32_t {
        DefaultCompression = -1, ///< zlib's default, level 6
        NoCompression = 0,       ///< deflate's stored blocks: the data as it is, framed
        BestSpeed = 1,           ///< the fastest level
        Level2 = 2,              ///< level 2
        Level3 = 3,              ///< level 3
        Level4 = 4,              ///< level 4
        Level5 = 5,              ///< level 5
        Level6 = 6,              ///< level 6, the same as DefaultCompression
        Level7 = 7,              ///< level 7
        Level8 = 8,              ///< level 8
        BestCompression = 9,     ///< the smallest output, the slowest level
    };

    /// How entries are encrypted when the writer has a password.
    enum Encryption : std::int32_t {
        /// Traditional PKWARE encryption ("ZipCrypto"), the default: read by every common tool,
        /// and no protection against a determined attacker.
        TraditionalEncryption = 0,
        Aes128 = 1, ///< WinZip AES (AE-2) with a 128-bit key
        Aes192 = 2, ///< WinZip AES (AE-2) with a 192-bit key
        Aes256 = 3, ///< WinZip AES (AE-2) with a 256-bit key
    };

    /// Whether this build writes (and reads) AES: false when it was built without a crypto
    /// library.
    static bool supportsAes() noexcept;

    /// Opens the archive at `uri` through `fileSystem` (not null) for adding entries.
    /// `password` (empty for none) encrypts every entry; `compLevel` is every entry's deflate
    /// level. Throws the file system's error when the file cannot be opened or read, and CError
    /// "zipOpen2_64 failed" (with "uri") when it is not a ZIP archive. Takes no lock.
    CZipWriter(vesk::IFileSystem* fileSystem, const vesk::CURI& uri, const vesk::String& password,
               CompLevel compLevel);
    /// Writes a new archive into `sink` (not null), which need not seek: a pipe, standard
    /// output, a socket. The archive's bytes go out in order and are never gone back to: every
    /// entry is written in the data-descriptor form (general-purpose bit 3; its CRC and sizes in
    /// a signed data descriptor after its data and in the central directory, zero in its local
    /// header, which keeps a Zip64 field so that an entry of any size fits), which unzip, 7-Zip,
    /// Python's zipfile and bsdtar read, also as a stream (bsdtar from a pipe). Memory does not
    /// grow with the entries' data: the central directory alone is kept, and goes out at close()
    /// with the end records. `password` and `compLevel` are as for the other constructor; the
    /// entry options, setEncryption and setArchiveComment work as they do there.
    ///
    /// The writer's URI, the base of its entry streams' URIs and the "uri" of its errors, is the
    /// sink's. Offsets in the archive count from where the sink stands now. close() flushes the
    /// sink and leaves it open for its owner to close. What the sink throws is thrown unchanged
    /// in type, by the write or close that reached it; after a failure the bytes already written
    /// cannot be taken back, and the sink holds no complete archive. Throws CInvalidArgError
    /// for a null sink. Takes no lock.
    CZipWriter(vesk::IOutStream* sink, const vesk::String& password, CompLevel compLevel);
    CZipWriter(const CZipWriter&) = delete;
    /// Closes the writer if it is open; never throws, and reports a failure that it swallows
    /// while releasing the archive through vesk::onExceptionInDestructorIgnored. Holds the
    /// writer's lock while closing, as close() does.
    ~CZipWriter() override;

    /// Copies the other writer's fields, but not its open archive: an archive has one owner.
    /// This writer's own archive is closed first, as close() does (what that throws is thrown
    /// before anything is copied), and this writer stays closed afterwards. The other writer is
    /// not changed. Assigning a writer to itself does nothing. Holds this writer's lock only
    /// while closing; the copying takes no lock, so neither writer may be in use meanwhile.
    CZipWriter& operator=(const CZipWriter& other);

    /// Finishes the archive: writes the central directory (with an empty archive comment) and
    /// closes the file. A closed writer does nothing. The writer is closed afterwards even when
    /// this fails; the failure is then thrown (the file system's error, or CError
    /// "zipClose failed" with "result" and "uri"). An entry whose stream is still open is
    /// finished with the data written so far, and that stream finds the writer closed at its
    /// next write or close. Holds the writer's lock for its whole run.
    void close();

    /// Chooses how the entries begun from now on are encrypted; without a password it changes
    /// nothing. AES entries are AE-2: the CRC is left out (0) and the authentication code, an
    /// HMAC-SHA1 of the encrypted data, vouches for the data instead; each entry has a salt of its
    /// own from the crypto library's random generator. The entry's method (99) is the AES one, and
    /// its AES extra field names the real method, as CZipEntryInfo reports it. Throws
    /// CInvalidArgError for a value that
    /// is not an Encryption and for AES when supportsAes() is false; CIOError Closed when the
    /// writer is closed. Holds the writer's lock.
    void setEncryption(Encryption encryption);

    /// Begins an entry named by `relativeURIInArchive` (a non-empty relative URI; its
    /// normalised path, as UTF-8, is the stored name; relativeURIForEntryName makes one from a
    /// plain name) and stamped with `timeFields` (empty for none; years outside 1980 to 2107,
    /// and months, days or times of day out of range, are stored as no time). Names that a
    /// careful extractor would refuse are refused here with CInvalidArgError (its "reason"
    /// says why): an absolute path, a drive letter, a ".." segment left after normalising, a
    /// backslash or NUL, and a query or fragment, which is no part of a name. Returns the stream that takes
    /// the entry's data; closing or releasing it finishes the entry. Throws, in this order of
    /// checks: CIOError Closed when the writer is closed; CError "Internal error:
    /// CZipWriter::beginAddFile called before previous added file was finished." while another
    /// entry's stream is open; CInvalidArgError for an empty or absolute URI. When minizip fails,
    /// throws the file system's error or CError "zipOpenNewFileInZip4_64 failed" ("result",
    /// "uri"); the writer stays ready for another attempt. Holds the writer's lock for its whole
    /// run.
    [[nodiscard]] vesk::P<vesk::IOutStream> beginAddFile(const vesk::CURI& relativeURIInArchive,
                                                         const vesk::CTimeFields& timeFields);

    /// Begins an entry as beginAddFile(relativeURIInArchive, timeFields) does, recording what
    /// `options` gives besides: a Unix mode (with "made by" Unix), the UTC modification time
    /// as an extended-timestamp field, a comment, and the method and level of this entry.
    /// relativeURIForEntryName makes the URI from a plain name. Throws what the other form
    /// throws, and CInvalidArgError "entry options are invalid" for a level outside -1 to 9,
    /// a method that this build does not write (canWriteMethod), a mode without a file type,
    /// or a comment longer than 65 535 bytes.
    [[nodiscard]] vesk::P<vesk::IOutStream> beginAddFile(const vesk::CURI& relativeURIInArchive,
                                                         const vesk::CTimeFields& timeFields,
                                                         const CZipEntryOptions& options);

    /// Begins an entry as beginAddFile(relativeURIInArchive, timeFields, options) does, for data
    /// that the caller has compressed already with `options.method` at `options.level` (for
    /// example with CEntryCompressor, on threads of its own): the stream takes the compressed
    /// bytes, the writer encrypts them where it has a password (traditionally or with AES, as
    /// setEncryption says) and writes them through minizip's raw mode, and
    /// ICompressedEntryStream::finish gives the data's CRC and size. A traditionally encrypted
    /// entry streams in the data-descriptor form, as beginAddFile's do: its check byte is the
    /// DOS time's, since the CRC comes only with finish.
    /// The writer does not check that the bytes are what the method makes of data of that CRC
    /// and size; readers do. Throws what beginAddFile throws. Holds the writer's lock for its
    /// whole run, as the stream's write and finish do.
    [[nodiscard]] vesk::P<ICompressedEntryStream> beginAddCompressedFile(const vesk::CURI& relativeURIInArchive,
                                                                         const vesk::CTimeFields& timeFields,
                                                                         const CZipEntryOptions& options);

    /// Whether this build writes entries of `method`: stored and deflate always, the others
    /// where the build has their library.
    static bool canWriteMethod(CompressionMethod method) noexcept;

    /// The archive's comment, written when the writer closes. Until this is called, an
    /// archive that is added to keeps the comment it had, and a new one has none; an empty
    /// `comment` removes it. Throws CIOError Closed when the writer is closed, and
    /// CInvalidArgError when the comment is longer than 65 535 bytes as UTF-8. Holds the
    /// writer's lock.
    void setArchiveComment(const vesk::String& comment);

    /// Copies the entry that `source` is at into this archive as it is stored: the same
    /// compressed (and encrypted) bytes, CRC, sizes, method, flags, DOS time, attributes,
    /// "made by", extra fields (times, Unix ownership, the AES field) and comment, with nothing
    /// decompressed, decrypted or recompressed; the writer's level, method, password and
    /// encryption do not apply. An entry of any method and encryption is copied, one that this
    /// build cannot read included, so that an archive can be rewritten without its passwords.
    /// The entry's Zip64 and padding fields are left to the writer, which writes its own; an
    /// entry whose sizes follow its data (flag bit 3), and every copy on a sink that cannot seek,
    /// takes the data-descriptor form (zero CRC and sizes in the local header, a descriptor after
    /// the data).
    /// Nothing is checked against the entry's CRC: the data is copied as the source holds it,
    /// after the source's local record was checked against its central directory as reading
    /// does. Writes no name check of its own: the name is the source's, bytes as stored.
    ///
    /// Throws CIOError Closed when either is closed; CError "Internal error:
    /// CZipWriter::copyEntry called before previous added file was finished." while an entry's
    /// stream of this writer is open; CError "CZipReader not positioned at a file. Cannot copy
    /// entry." and "CZipReader has an open entry stream. Cannot copy entry." ("uri": the source);
    /// CError "The entry cannot be copied" with "uri", "name" and "reason" for a stored name or
    /// comment that holds a NUL byte, which minizip cannot write; when the source's records or
    /// data cannot be read, the file system's error or CFileSystemError IOFailed saying why, as
    /// openCurrentFileStream does; when writing fails, the file system's error or CError
    /// "zipOpenNewFileInZip4_64 failed", "zipWriteInFileInZip failed" or
    /// "zipCloseFileInZipRaw64 failed" ("result", "uri"). An entry that failed after it was begun
    /// is in the archive with less than its data: discard an archive whose copy failed. Holds
    /// this writer's lock, and the source's lock while it reads.
    void copyEntry(CZipReader& source);

    /// Gives this archive the comment that `source` has, byte for byte as stored (also where it
    /// is not UTF-8), as setArchiveComment does with a text. Throws CIOError Closed when either
    /// is closed. Holds this writer's lock and the source's.
    void copyArchiveComment(CZipReader& source);

    /// The stream that beginAddFile returns. Its write and close hold the writer's lock;
    /// once the writer is closed, its next write or close throws CFileSystemError IOFailed
    /// (cause: CIOError WriteFailed saying that the archive has already been closed) and ends
    /// the stream.
    class CFileInZipOutStream;

private:
    struct OutputArchive;

    /// The constructors' common part: opens `archive`, already made, in minizip with `appendMode`.
    void openArchive(int appendMode);

    /// beginAddFile and beginAddCompressedFile: `compressedByCaller` for the latter.
    vesk::P<CFileInZipOutStream> beginEntry(const vesk::CURI& relativeURIInArchive,
                                            const vesk::CTimeFields& timeFields, const CZipEntryOptions& options,
                                            bool compressedByCaller);

    vesk::String uriText() const;

    OutputArchive* archive = nullptr;
    vesk::CMutex mutex;
    vesk::P<vesk::IFileSystem> fileSystem;
    vesk::CURI archiveURI;
    vesk::String password;
    bool hasPassword = false;
    CompLevel compLevel = DefaultCompression;
    bool entryStreamOpen = false;
    /// Set by setArchiveComment; otherwise the comment that minizip read from the archive, or
    /// none, is written.
    std::optional<std::string> archiveComment;
    Encryption encryption = TraditionalEncryption;
};

} // namespace tessim
