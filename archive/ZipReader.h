#pragma once

#include <archive/Export.h>
#include <archive/ZipEntryInfo.h>

#include <framework/Base.h>
#include <framework/Buffer.h>
#include <framework/FileSystem.h>
#include <framework/Mutex.h>
#include <framework/Streams.h>
#include <framework/String.h>
#include <framework/TimeFields.h>
#include <framework/URI.h>

#include <cstdint>
#include <string>

namespace tessim {

namespace test {
struct CZipReaderPeer;
}

/// Reads a ZIP archive entry by entry.
///
/// A reader is opened on an archive that a file system reaches under a URI, walks the entries
/// in archive order (nextFile) or jumps to the entry that a relative URI names (tryGoToFile),
/// reports the current entry's relative URI, sizes and time, and opens its data as an input
/// stream. Entry names are decoded as UTF-8 when they are valid UTF-8 and as CP437 otherwise;
/// an entry's relative URI is its name cleaned: backslashes become slashes, leading and
/// trailing slashes and colons go, blanks around it are trimmed, the path is normalised, and a
/// name that cleans to nothing becomes "_".
///
/// Encrypted entries are read with the reader's password: traditional PKWARE encryption, and
/// WinZip AES (AE-1 and AE-2, AES-128, -192 and -256) in builds with a crypto library (OpenSSL;
/// without one AES entries are refused as not supported). A wrong password fails when the entry
/// is opened (result -108). An AES entry's authentication code is checked when its stream is
/// closed after reading to its end, as the CRC is. Compression methods other than stored and
/// deflate are refused when opened.
///
/// Errors are framework errors. When the file system fails, its own error is thrown; otherwise
/// the reader's errors carry the archive's URI as "uri" and minizip's result as "result".
/// A closed reader reports CIOError Closed "ZIP file already closed".
///
/// Heap-only and reference counted: hold it in a vesk::P. One lock serialises nextFile,
/// tryGoToFile, close and the entry stream's read and close, so those may run on different
/// threads; the constructor, assignment, the getCurrentFile* accessors and
/// openCurrentFileStream take no lock and must not run alongside another operation on the same
/// reader or its stream.
class TESSIM_API CZipReader : public vesk::TRequireNewAlloc<vesk::CBase> {
public:
    /// Opens the archive at `uri` through `fileSystem`; `password` (empty for none) opens
    /// encrypted entries. The reader starts before the first entry. Reads the central directory,
    /// in a few large reads, and holds it until closed (about 150 bytes per entry). Throws the
    /// file system's error when the file cannot be read, and CError "File is not a valid ZIP
    /// archive." (with "uri") when it is not a ZIP archive or none of its directory can be read.
    /// Takes no lock.
    CZipReader(vesk::IFileSystem* fileSystem, const vesk::CURI& uri, const vesk::String& password);
    CZipReader(const CZipReader&) = delete;
    /// Closes the reader if it is open; never throws, and reports a failure that it swallows
    /// while releasing the archive through vesk::onExceptionInDestructorIgnored. Holds the
    /// reader's lock while closing, as close() does.
    ~CZipReader() override;

    /// Copies the other reader's fields, but not its open archive: an archive has one owner.
    /// This reader's own archive is closed first, as close() does (what that throws is thrown
    /// before anything is copied), and this reader stays closed afterwards: its positioning
    /// operations and openCurrentFileStream report "ZIP file already closed" (or that it is not
    /// positioned), the size and time accessors give their not-positioned answers, and
    /// getCurrentFileRelativeURI reports the other reader's current entry. The other reader is
    /// not changed. Assigning a reader to itself does nothing. Holds this reader's lock only
    /// while closing; the copying takes no lock, so neither reader may be in use meanwhile.
    CZipReader& operator=(const CZipReader& other);

    /// Closes the archive; a closed reader does nothing. The reader is closed afterwards even
    /// when minizip fails; the failure is then thrown (the file system's error, or CError
    /// "unzClose failed" with "result" and "uri"). The current entry's relative URI is kept.
    /// An entry stream still open finds the archive gone at its next read or close. Holds the
    /// reader's lock for its whole run.
    void close();

    /// Moves to the first entry on the first call (and after calls that found no entry),
    /// otherwise to the next. True when positioned at an entry; false at the end of the list,
    /// where the reader is then not positioned. Throws CIOError Closed when closed, CError when
    /// an entry stream is still open, and the file system's error or CError
    /// "unzGoToFirstFile2 failed" / "unzGoToNextFile2 failed" ("uri", "result") past the
    /// entries of a central directory whose records stop short (result -103). Reads nothing:
    /// the directory was read when the archive was opened. Holds the reader's lock for its
    /// whole run.
    [[nodiscard]] bool nextFile();
    /// Moves to the first entry in archive order whose name cleans to the same path as
    /// `relativeURI`'s; a following nextFile continues after it. False when none does (the
    /// reader is then not positioned). The first lookup scans the directory; later ones take
    /// about constant time. Throws like nextFile, with the message "unzLocateFile failed". Holds the reader's
    /// lock for its whole run.
    [[nodiscard]] bool tryGoToFile(const vesk::CURI& relativeURI);
    /// Moves to the entry at `index` in archive order, 0 being the first; a following nextFile
    /// continues after it. False when the archive has no such entry, a negative `index`
    /// included (the reader is then not positioned, and a following nextFile goes on from where
    /// it was, as after a tryGoToFile that finds nothing). Takes constant time, so that readers that
    /// share out an archive's entries each start at their own. Throws like nextFile, with the
    /// message "unzGoToFilePos64 failed". Holds the reader's lock for its whole run.
    [[nodiscard]] bool goToEntry(std::int64_t index);

    /// The current entry's relative URI; empty when not positioned. A closed reader keeps
    /// reporting the entry it was at. Throws nothing but std::bad_alloc; like the other
    /// getCurrentFile* accessors it takes no lock.
    vesk::CURI getCurrentFileRelativeURI() const;
    /// The current entry's name as the archive stores it, decoded like the relative URI's but not
    /// cleaned: backslashes, leading slashes, "." and ".." segments and a trailing "/" (which
    /// marks a directory entry) are still there. Empty when not positioned. Programs that unpack
    /// archives use it to refuse names that would climb out of their target and to recognise
    /// directory entries; everything else names entries by their relative URI.
    vesk::String getCurrentFileStoredName() const;
    /// The path of the current entry's relative URI as UTF-8 bytes: what
    /// `getCurrentFileRelativeURI().getPath().toUTF8()` gives, at a fraction of its cost for the
    /// names almost every archive holds (ASCII, already clean), which it copies as stored.
    /// Programs that walk every entry of a large archive (a listing, a name index of their own)
    /// use it. Empty when not positioned. Throws nothing but std::bad_alloc; takes no lock.
    std::string getCurrentFileRelativePath() const;
    /// Everything the central directory says of the current entry: sizes, CRC, method,
    /// encryption, whether it is a directory or a symbolic link, its attributes and Unix mode,
    /// its times and comment (see CZipEntryInfo). Reads nothing from the archive. Not
    /// positioned: an empty record. Closed: the name and relative URI only, as the other
    /// accessors answer. Throws nothing but std::bad_alloc; takes no lock.
    CZipEntryInfo getCurrentFileInfo() const;
    /// Whether the current entry is a directory, as getCurrentFileInfo().isDirectory says, at
    /// the cost of a look at its record: for listings of many entries. False when not
    /// positioned. Takes no lock.
    bool isCurrentFileDirectory() const noexcept;
    /// The archive's comment, decoded as entry names are; empty when it has none. Kept after
    /// close. Throws nothing but std::bad_alloc; takes no lock.
    vesk::String getArchiveComment() const;
    /// The current entry's uncompressed size; 0 when not positioned or closed.
    std::int64_t getCurrentFileUncompressedSize() const;
    /// The current entry's compressed size; 0 when not positioned or closed.
    std::int64_t getCurrentFileCompressedSize() const;
    /// The current entry's modification time as stored (DOS time: even seconds, no zone); empty
    /// when not positioned, when closed, or when the stored day of month is not 1 to 31.
    vesk::CTimeFields getCurrentFileModifiedTimeFields() const;

    /// Opens the current entry's data as a stream that keeps this reader alive until it is
    /// closed. While it is open, nextFile and tryGoToFile refuse. Reads are served straight by
    /// minizip, one call each. Closing the stream after reading the entry to its end throws
    /// CFileSystemError IOFailed (cause CIOError "unzCloseCurrentFile failed" with "uri" and
    /// "result") when its CRC or size, or an AES entry's authentication code, does not match:
    /// corrupt or altered data does not pass as good (result -105).
    /// Throws CError "CZipReader not positioned at a file. Cannot open stream." when not
    /// positioned, CIOError Closed when closed, and, when the entry cannot be opened (wrong or
    /// missing password, AES in a build without it, an unsupported method, a broken archive), the file system's
    /// error or CFileSystemError IOFailed whose message says why and whose cause is CError
    /// "unzOpenCurrentFile failed" (or "unzOpenCurrentFilePassword failed" for a reader with a
    /// password) with "uri" and "result". Takes no lock; the stream's read and close hold the
    /// reader's lock.
    vesk::P<vesk::IInStream> openCurrentFileStream();

    /// The stream that openCurrentFileStream returns. Its read and close hold the reader's
    /// lock; once the reader is closed, its next read or close throws CFileSystemError IOFailed
    /// (cause: CIOError saying that the archive has already been closed) and ends the stream.
    class CFileInZipInStream;

private:
    friend struct test::CZipReaderPeer;
    /// CZipWriter::copyEntry reads the stored entry straight from the open archive.
    friend class CZipWriter;
    struct OpenArchive;

    [[noreturn]] void throwClosed() const;
    vesk::String uriText() const;
    /// Clears the entry record and the name buffer before a positioning step.
    void clearEntryRecord() noexcept;
    /// Records how much of the name buffer minizip may have written, given its result.
    void noteNameWritten(int result) noexcept;
    /// Positions at the entry whose record and name minizip has just delivered.
    void takeCurrentEntry();
    /// Before a positioning step: refuses a closed reader and one with an open entry stream
    /// (CError `stillOpenMessage`), then clears the entry record.
    void prepareStep(const char* stillOpenMessage);
    /// Takes the entry that a positioning step reached, or clears it when the step found none;
    /// false for any other result, which the caller reports.
    bool takeStepResult(int result, bool& positioned);

    OpenArchive* archive = nullptr;
    vesk::CMutex mutex;
    vesk::P<vesk::IFileSystem> fileSystem;
    vesk::CURI archiveURI;
    vesk::String password;
    bool hasPassword = false;
    bool atFirstEntry = true;
    bool entryStreamOpen = false;
    vesk::TBuffer<char> nameBuffer;
    /// Whether the reader is at an entry. A failed step leaves both this and the name below as
    /// they were.
    bool atEntry = false;
    /// The current entry's name as stored, bytes up to the first zero; decoded and cleaned only
    /// when a caller asks for the name.
    std::string currentStoredName;
    /// Decoded when the archive is opened: it is all that remains of the directory after close.
    vesk::String archiveComment;
    /// How many bytes from the start of nameBuffer may be non-zero.
    std::int32_t nameBytesWritten = 0;
};

} // namespace tessim
