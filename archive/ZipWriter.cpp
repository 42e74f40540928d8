#include "ZipWriter_p.h"

#include "codec/CodecTable_p.h"
#include "crypto/CryptoBackend_p.h"
#include "format/Bytes_p.h"
#include "format/Records_p.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessim {

using detail::CZipCallWatch;
using detail::makeError;
using detail::resultURIProps;
using detail::uriProps;
using vesk::CError;
using vesk::CIOError;
using vesk::CMutexLock;
using vesk::CProps;
using vesk::CURI;
using vesk::P;
using vesk::String;

namespace {

/// "Version made by": host system 11 (Windows NTFS) in the high byte, whose attributes are the
/// MS-DOS ones that an external attribute of 0 means. With host 0 (MS-DOS) Info-ZIP unzip
/// translates every name from the DOS code page, flag bit 11 or not, and so garbles UTF-8 names.
constexpr uLong versionMadeBy = 11u << 8;
/// "Made by" Unix (host 3), for entries that carry a Unix mode: what unzip, 7-Zip, bsdtar and
/// Python look for before they take the mode from the attributes. The low byte is the format
/// version, 2.0, as Info-ZIP writes it.
constexpr uLong versionMadeByUnix = (3u << 8) | 20u;

constexpr std::uint32_t unixTypeMask = 0170000;
constexpr std::uint32_t unixDirectory = 0040000;
constexpr std::uint32_t dosDirectory = 0x10;

/// Whether the fields name a time that a DOS date and time can hold: a DOS date has years 1980
/// to 2107, and fields out of range would be stored as a garbage date.
bool fitsDosTime(const vesk::CTimeFields& t)
{
    return t.getYear() >= 1980 && t.getYear() <= 2107 && t.getMonth() >= 1 && t.getMonth() <= 12
        && t.getDay() >= 1 && t.getDay() <= 31 && t.getHour() >= 0 && t.getHour() <= 23
        && t.getMinute() >= 0 && t.getMinute() <= 59 && t.getSecond() >= 0 && t.getSecond() <= 59;
}

/// The entry's time as minizip takes it; all zero (no time) when the fields are empty or name
/// no time that a DOS date can hold.
zip_fileinfo toFileInfo(const vesk::CTimeFields& timeFields)
{
    zip_fileinfo info{};
    if (timeFields != vesk::CTimeFields() && fitsDosTime(timeFields)) {
        info.tmz_date.tm_sec = static_cast<uInt>(timeFields.getSecond());
        info.tmz_date.tm_min = static_cast<uInt>(timeFields.getMinute());
        info.tmz_date.tm_hour = static_cast<uInt>(timeFields.getHour());
        info.tmz_date.tm_mday = static_cast<uInt>(timeFields.getDay());
        info.tmz_date.tm_mon = static_cast<uInt>(timeFields.getMonth() - 1);
        info.tmz_date.tm_year = static_cast<uInt>(timeFields.getYear());
    }
    return info;
}

/// `reason` null: the refusal of an empty or absolute URI, which has always carried the URI
/// alone.
[[noreturn]] void throwInvalidName(const CURI& relativeURI, const char* reason)
{
    CProps props;
    props.add("relativeURIInArchive", relativeURI.toString(true));
    if (reason != nullptr) props.add("reason", String(reason));
    throw vesk::CInvalidArgError("CZipWriter::beginAddFile", "relativeURIInArchive is invalid", props);
}

[[noreturn]] void throwInvalidOptions(const char* reason)
{
    CProps props;
    props.add("reason", String(reason));
    throw vesk::CInvalidArgError("CZipWriter::beginAddFile", "entry options are invalid", props);
}

/// The stored name of the entry that `relativeURI` names: its normalised path. Refuses what
/// every careful extractor refuses anyway, so that no archive of ours needs their cleaning:
/// absolute paths, drive letters, ".." left after normalising, backslashes and NUL, and a query
/// or fragment, which would otherwise be dropped from the name without a word.
std::string storedNameOf(const CURI& relativeURI)
{
    if (relativeURI.isEmpty() || relativeURI.isAbsolute()) throwInvalidName(relativeURI, nullptr);
    if (relativeURI.getQuery() || relativeURI.getFragment())
        throwInvalidName(relativeURI, "a query or fragment is no part of an entry name");
    // Normalising would drop a ".." that climbs above the archive's root without a word, and
    // store "../up" as "up": such a name is refused as it is given.
    const std::string given = relativeURI.getPath().toUTF8();
    int depth = 0;
    for (std::size_t start = 0; start <= given.size();) {
        const std::size_t slash = std::min(given.find('/', start), given.size());
        const std::string_view segment(given.data() + start, slash - start);
        if (segment == "..") {
            if (--depth < 0) throwInvalidName(relativeURI, "a \"..\" segment");
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    const std::string name = relativeURI.toNormalized().getPath().toUTF8();
    if (name.empty()) throwInvalidName(relativeURI, "the name is empty");
    if (name.front() == '/') throwInvalidName(relativeURI, "an absolute path");
    if (name.find('\\') != std::string::npos) throwInvalidName(relativeURI, "a backslash");
    if (name.find('\0') != std::string::npos) throwInvalidName(relativeURI, "a NUL character");
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        throwInvalidName(relativeURI, "a drive letter");
    if (name == ".." || name.compare(0, 3, "../") == 0 || name.find("/../") != std::string::npos
        || (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
        throwInvalidName(relativeURI, "a \"..\" segment");
    if (name.size() > detail::format::maxFieldLength) throwInvalidName(relativeURI, "longer than 65 535 bytes");
    return name;
}

/// The extended-timestamp field (0x5455) with the modification time alone, as Info-ZIP writes
/// it in both headers.
std::string extendedTimestamp(std::int64_t modified)
{
    std::string field(9, '\0');
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(field.data());
    detail::format::CByteWriter out(bytes, field.size());
    out.u16(detail::format::extraExtendedTimestamp);
    out.u16(5);
    out.u8(1);
    // Seconds as the field keeps them, 32 bits signed: times past 2038 wrap as they do for
    // every tool that writes this field.
    out.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(modified)));
    return field;
}

} // namespace

CZipWriter::CZipWriter(vesk::IFileSystem* fileSystem, const CURI& uri, const String& password,
                       CompLevel compLevel)
{
    this->fileSystem = fileSystem;
    archiveURI = uri;
    this->password = password;
    hasPassword = !password.isEmpty();
    this->compLevel = compLevel;
    entryStreamOpen = false;

    archive = new OutputArchive(fileSystem);
    openArchive(APPEND_STATUS_ADDINZIP);
}

CZipWriter::CZipWriter(vesk::IOutStream* sink, const String& password, CompLevel compLevel)
{
    if (sink == nullptr)
        throw vesk::CInvalidArgError("CZipWriter::CZipWriter", "the sink is null", CProps());
    archiveURI = sink->getURI();
    this->password = password;
    hasPassword = !password.isEmpty();
    this->compLevel = compLevel;
    entryStreamOpen = false;

    // minizip opens its file through a file system of one file, the sink behind a layer that
    // holds what may still change; so a failure of the sink is captured as a file's would be.
    const P<detail::CSinkFileSystem> sinkFileSystem = vesk::makeNew<detail::CSinkFileSystem>(sink);
    fileSystem = sinkFileSystem;
    archive = new OutputArchive(fileSystem.get(), sinkFileSystem->getFile());
    // Nothing to add to: a new archive, which minizip starts without reading.
    openArchive(APPEND_STATUS_CREATE);
}

void CZipWriter::openArchive(int appendMode)
{
    try {
        const std::string text = archiveURI.toString(true).toUTF8();
        archive->handle = ::zipOpen2_64(text.c_str(), appendMode, nullptr, archive->tracker.getFuncs());
        if (archive->handle == nullptr) {
            // Taken before the file that minizip may have left open is closed, which could
            // capture an error of its own.
            const P<CError> captured = archive->io.getLastError();
            archive->tracker.closeLeftOpen();
            if (captured) captured->raise();
            throw makeError("zipOpen2_64 failed", uriProps(uriText()));
        }
    } catch (const std::exception&) {
        delete std::exchange(archive, nullptr);
        throw;
    }
}

CZipWriter::~CZipWriter()
{
    try {
        try {
            close();
        } catch (const std::exception&) {
            // close() releases the record before it throws its own errors; one is left only
            // when something failed before that.
            delete std::exchange(archive, nullptr);
        }
    } catch (const std::exception& e) {
        // The class-name text that destructor reports have always carried; handlers match on it.
        vesk::onExceptionInDestructorIgnored("tessim::CZipWriter", e, true);
    }
}

CZipWriter& CZipWriter::operator=(const CZipWriter& other)
{
    if (this == &other) return *this;
    vesk::TRequireNewAlloc<vesk::CBase>::operator=(other);
    // An archive has exactly one owner, and one minizip handle written through two writers with
    // two locks would interleave their entries: this writer finishes its own and stays closed.
    close();
    mutex = other.mutex;
    fileSystem = other.fileSystem;
    archiveURI = other.archiveURI;
    password = other.password;
    hasPassword = other.hasPassword;
    compLevel = other.compLevel;
    entryStreamOpen = other.entryStreamOpen;
    archiveComment = other.archiveComment;
    encryption = other.encryption;
    return *this;
}

String CZipWriter::uriText() const
{
    return archiveURI.toString(true);
}

void CZipWriter::close()
{
    CMutexLock lock(mutex);
    if (archive == nullptr) return;
    const CZipCallWatch watch(archive->io);
    // No comment of ours: minizip writes the one the archive had when it was opened.
    const int result = watch.judge(
        archive->currentEntry.zipClose(archive->handle, archiveComment ? archiveComment->c_str() : nullptr));
    // minizip frees its handle whatever the result.
    archive->handle = nullptr;
    // Taken now: closing the file below may capture an error of its own.
    const P<CError> captured = archive->io.getLastError();
    // The file is still open (the tracker holds it): what minizip leaves undone is done through
    // the same stream, once minizip has written the whole archive.
    std::exception_ptr completion;
    if (result == ZIP_OK) {
        if (vesk::IInOutStream* file = archive->tracker.getHeldStream()) {
            try {
                if (!detail::zipcompat::completeArchive(*file, archive->currentEntry.hasZip64Entries(),
                                                        archive->currentEntry.getMethodMarks()))
                    throw makeError("The central directory that minizip wrote does not hold the entries whose "
                                    "compression methods are to be set in it",
                                    uriProps(uriText()));
            } catch (const std::exception&) {
                completion = std::current_exception();
            }
        }
    }
    const CZipCallWatch closeWatch(archive->io);
    const int closed = closeWatch.judge(archive->tracker.closeFile());
    const P<CError> closeError = archive->io.getLastError();
    delete std::exchange(archive, nullptr);
    // The first failure is the one to report.
    if (result != ZIP_OK) {
        if (result == ZIP_ERRNO && captured) captured->raise();
        throw makeError("zipClose failed", resultURIProps(result, uriText()));
    }
    if (completion) std::rethrow_exception(completion);
    if (closed != ZIP_OK) {
        if (closeError) closeError->raise();
        throw makeError("zipClose failed", resultURIProps(closed, uriText()));
    }
}

P<vesk::IOutStream> CZipWriter::beginAddFile(const CURI& relativeURIInArchive,
                                             const vesk::CTimeFields& timeFields)
{
    return beginAddFile(relativeURIInArchive, timeFields, CZipEntryOptions());
}

P<vesk::IOutStream> CZipWriter::beginAddFile(const CURI& relativeURIInArchive, const vesk::CTimeFields& timeFields,
                                             const CZipEntryOptions& options)
{
    return beginEntry(relativeURIInArchive, timeFields, options, false);
}

P<CZipWriter::CFileInZipOutStream> CZipWriter::beginEntry(const CURI& relativeURIInArchive,
                                                          const vesk::CTimeFields& timeFields,
                                                          const CZipEntryOptions& options, bool compressedByCaller)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    if (entryStreamOpen)
        throw makeError(
            "Internal error: CZipWriter::beginAddFile called before previous added file was finished.",
            uriProps(uriText()));
    const std::string nameBytes = storedNameOf(relativeURIInArchive);
    // The writer's own level goes to minizip as it is, which refuses a bad one itself.
    if (options.level && (*options.level < Z_DEFAULT_COMPRESSION || *options.level > Z_BEST_COMPRESSION))
        throwInvalidOptions("a level outside -1 to 9");
    const int level = options.level.value_or(static_cast<int>(compLevel));
    if (!canWriteMethod(options.method)) throwInvalidOptions("a method that this build does not write");
    if (options.unixMode && (*options.unixMode & unixTypeMask) == 0) throwInvalidOptions("a Unix mode without a file type");
    const std::string comment = options.comment.toUTF8();
    if (comment.size() > detail::format::maxFieldLength) throwInvalidOptions("a comment longer than 65 535 bytes");

    const CURI entryURI = archiveURI << relativeURIInArchive;
    zip_fileinfo info = toFileInfo(timeFields);
    uLong madeBy = versionMadeBy;
    if (options.unixMode) {
        info.external_fa = static_cast<uLong>(*options.unixMode) << 16;
        if ((*options.unixMode & unixTypeMask) == unixDirectory) info.external_fa |= dosDirectory;
        madeBy = versionMadeByUnix;
    }
    const std::string extra = options.modifiedTimeUTC ? extendedTimestamp(*options.modifiedTimeUTC) : std::string();
    const detail::crypto::CSecretBytes secret = hasPassword ? detail::crypto::CSecretBytes(password)
                                                            : detail::crypto::CSecretBytes();
    const bool stored = options.method == CompressionMethod::Stored;

    archive->currentEntry.setAesStrength(static_cast<unsigned>(encryption));
    if (compressedByCaller) archive->currentEntry.expectCompressedData();
    const CZipCallWatch watch(archive->io);
    const int result = watch.judge(archive->currentEntry.zipOpenNewFileInZip4_64(
        archive->handle, nameBytes.c_str(), &info, extra.empty() ? nullptr : extra.data(),
        static_cast<uInt>(extra.size()), extra.empty() ? nullptr : extra.data(), static_cast<uInt>(extra.size()),
        comment.c_str(), static_cast<int>(options.method), stored ? 0 : level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, hasPassword ? &secret : nullptr, 0, madeBy, detail::format::flagUTF8Name, 1));
    if (result != ZIP_OK) {
        if (result == ZIP_ERRNO) {
            if (P<CError> captured = archive->io.getLastError()) captured->raise();
        }
        throw makeError("zipOpenNewFileInZip4_64 failed", resultURIProps(result, uriText()));
    }

    P<CFileInZipOutStream> stream = vesk::makeNew<CFileInZipOutStream>(this, entryURI, compressedByCaller);
    entryStreamOpen = true;
    return stream;
}

bool CZipWriter::canWriteMethod(CompressionMethod method) noexcept
{
    return detail::codec::canEncode(static_cast<std::uint32_t>(method));
}

void CZipWriter::setArchiveComment(const String& comment)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    std::string bytes = comment.toUTF8();
    if (bytes.size() > detail::format::maxFieldLength) {
        CProps props;
        props.add("uri", uriText());
        throw vesk::CInvalidArgError("CZipWriter::setArchiveComment", "the comment is longer than 65 535 bytes", props);
    }
    archiveComment = std::move(bytes);
}

bool CZipWriter::supportsAes() noexcept
{
    return detail::crypto::haveCryptoLibrary();
}

void CZipWriter::setEncryption(Encryption chosen)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    const bool known = chosen == TraditionalEncryption || chosen == Aes128 || chosen == Aes192 || chosen == Aes256;
    if (!known || (chosen != TraditionalEncryption && !supportsAes())) {
        CProps props;
        props.add("encryption", vesk::intToString(static_cast<int>(chosen)));
        throw vesk::CInvalidArgError("CZipWriter::setEncryption",
                                     known ? "AES is not supported by this build (no crypto library)"
                                           : "encryption is not one of CZipWriter::Encryption",
                                     props);
    }
    encryption = chosen;
}

} // namespace tessim
