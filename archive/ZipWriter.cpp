#include "ZipWriter_p.h"

#include "crypto/CryptoBackend_p.h"
#include "format/Records_p.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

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

/// The entry's time as minizip takes it; all zero (no time) when the fields are empty or their
/// year is one that a DOS date cannot hold.
zip_fileinfo toFileInfo(const vesk::CTimeFields& timeFields)
{
    zip_fileinfo info{};
    if (timeFields != vesk::CTimeFields() && timeFields.getYear() >= 1980
        && timeFields.getYear() <= 2107) {
        info.tmz_date.tm_sec = static_cast<uInt>(timeFields.getSecond());
        info.tmz_date.tm_min = static_cast<uInt>(timeFields.getMinute());
        info.tmz_date.tm_hour = static_cast<uInt>(timeFields.getHour());
        info.tmz_date.tm_mday = static_cast<uInt>(timeFields.getDay());
        info.tmz_date.tm_mon = static_cast<uInt>(timeFields.getMonth() - 1);
        info.tmz_date.tm_year = static_cast<uInt>(timeFields.getYear());
    }
    return info;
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
    try {
        const std::string text = uri.toString(true).toUTF8();
        archive->handle = ::zipOpen2_64(text.c_str(), APPEND_STATUS_ADDINZIP, nullptr,
                                        archive->tracker.getFuncs());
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
    // An empty comment rather than none, so that a comment the file held before is dropped.
    const int result = watch.judge(archive->currentEntry.zipClose(archive->handle, ""));
    // minizip frees its handle whatever the result.
    archive->handle = nullptr;
    if (result == ZIP_OK) {
        const std::optional<ZPOS64_T> end = archive->tracker.getClosedAt();
        const std::uint64_t newEntries = archive->currentEntry.getEntriesOpened();
        const std::uint64_t aesEntries = archive->currentEntry.getAesEntriesOpened();
        delete std::exchange(archive, nullptr);
        // What minizip leaves undone: old bytes after the new end, and the Zip64 end records
        // that 65 535 entries or more need.
        const P<vesk::IInOutStream> file = fileSystem->openStream(
            archiveURI, vesk::IFileSystem::AccessReadWrite, vesk::IFileSystem::OptionNone);
        try {
            if (end) detail::zipcompat::trimAfterEnd(*file, static_cast<std::int64_t>(*end));
            // Until then the AES entries carry their real method, under which no reader finds
            // them: an archive where any is left so must not pass as written.
            if (aesEntries != 0
                && (!end
                    || detail::zipcompat::markAesEntries(*file, static_cast<std::int64_t>(*end), newEntries)
                        != aesEntries))
                throw makeError("The AES entries' method could not be set in the central directory",
                                uriProps(uriText()));
            detail::zipcompat::completeZip64End(*file);
        } catch (const std::exception&) {
            try {
                file->close();
            } catch (const std::exception&) {
                // The first failure is the one to report.
            }
            throw;
        }
        file->close();
        return;
    }
    // The captured error must be fetched before the adapter goes with the record.
    const P<CError> captured = archive->io.getLastError();
    delete std::exchange(archive, nullptr);
    if (result == ZIP_ERRNO && captured) captured->raise();
    throw makeError("zipClose failed", resultURIProps(result, uriText()));
}

P<vesk::IOutStream> CZipWriter::beginAddFile(const CURI& relativeURIInArchive,
                                             const vesk::CTimeFields& timeFields)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    if (entryStreamOpen)
        throw makeError(
            "Internal error: CZipWriter::beginAddFile called before previous added file was finished.",
            uriProps(uriText()));
    if (relativeURIInArchive.isEmpty() || relativeURIInArchive.isAbsolute()) {
        CProps props;
        props.add("relativeURIInArchive", relativeURIInArchive.toString(true));
        throw vesk::CInvalidArgError("CZipWriter::beginAddFile", "relativeURIInArchive is invalid", props);
    }

    const CURI entryURI = archiveURI << relativeURIInArchive;
    const String entryName = relativeURIInArchive.toNormalized().getPath();
    const zip_fileinfo info = toFileInfo(timeFields);
    const detail::crypto::CSecretBytes secret = hasPassword ? detail::crypto::CSecretBytes(password)
                                                            : detail::crypto::CSecretBytes();
    const std::string nameBytes = entryName.toUTF8();

    archive->currentEntry.setAesStrength(static_cast<unsigned>(encryption));
    const CZipCallWatch watch(archive->io);
    const int result = watch.judge(archive->currentEntry.zipOpenNewFileInZip4_64(
        archive->handle, nameBytes.c_str(), &info, nullptr, 0, nullptr, 0, "", Z_DEFLATED,
        static_cast<int>(compLevel), 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
        hasPassword ? &secret : nullptr, 0, versionMadeBy, detail::format::flagUTF8Name, 1));
    if (result != ZIP_OK) {
        if (result == ZIP_ERRNO) {
            if (P<CError> captured = archive->io.getLastError()) captured->raise();
        }
        throw makeError("zipOpenNewFileInZip4_64 failed", resultURIProps(result, uriText()));
    }

    P<vesk::IOutStream> stream = vesk::makeNew<CFileInZipOutStream>(this, entryURI);
    entryStreamOpen = true;
    return stream;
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
