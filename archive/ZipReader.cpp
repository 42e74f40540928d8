#include "ZipReader_p.h"

#include "format/EntryNames_p.h"
#include "format/ExtraFields_p.h"
#include "format/Records_p.h"

#include <framework/Memory.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace tessim {

using detail::CCaptureWatch;
using detail::makeError;
using detail::resultURIProps;
using detail::uriProps;
using detail::uriResultProps;
using vesk::CError;
using vesk::CIOError;
using vesk::CMutexLock;
using vesk::CURI;
using vesk::String;

namespace {

/// Room for the longest stored name (65 535 bytes) and at least one zero after it.
constexpr std::int32_t nameBufferLength = 0x10001;
/// What minizip is told the buffer holds, so that the last byte always stays zero.
constexpr uLong nameBufferRoom = nameBufferLength - 1;

} // namespace

CZipReader::CZipReader(vesk::IFileSystem* fileSystem, const CURI& uri, const String& password)
{
    this->fileSystem = fileSystem;
    archiveURI = uri;
    this->password = password;
    hasPassword = !password.isEmpty();
    nameBuffer.setLength(nameBufferLength);
    // Zeroed once here; afterwards each step clears only what the previous name wrote.
    vesk::initMemory(nameBuffer.getData(), 0, static_cast<std::size_t>(nameBufferLength));
    nameBytesWritten = 0;
    entryStreamOpen = false;
    atFirstEntry = true;

    archive = new OpenArchive(fileSystem);
    try {
        const std::string text = uri.toString(true).toUTF8();
        archive->handle = detail::unzcompat::unzOpen2_64(text.c_str(), archive->file);
        if (archive->handle == nullptr) {
            if (vesk::P<CError> captured = archive->io.getLastError()) captured->raise();
            throw makeError("File is not a valid ZIP archive.", uriProps(uriText()));
        }
        archiveComment = detail::format::decodeEntryName(archive->handle->getDirectory().archiveComment.c_str());
    } catch (const std::exception&) {
        delete std::exchange(archive, nullptr);
        throw;
    }
}

CZipReader::~CZipReader()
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
        vesk::onExceptionInDestructorIgnored("tessim::CZipReader", e, true);
    }
}

CZipReader& CZipReader::operator=(const CZipReader& other)
{
    if (this == &other) return *this;
    vesk::TRequireNewAlloc<vesk::CBase>::operator=(other);
    // An archive has exactly one owner, and sharing one handle between two readers with two
    // locks would let their minizip calls overlap: this reader gives up its own and stays closed.
    close();
    mutex = other.mutex;
    fileSystem = other.fileSystem;
    archiveURI = other.archiveURI;
    password = other.password;
    hasPassword = other.hasPassword;
    atFirstEntry = other.atFirstEntry;
    entryStreamOpen = other.entryStreamOpen;
    nameBuffer.setCapacity(other.nameBuffer.getCapacity());
    nameBuffer.setLength(other.nameBuffer.getLength());
    vesk::copyMemory(nameBuffer.getData(), other.nameBuffer.getData(),
                     static_cast<std::size_t>(other.nameBuffer.getLength()));
    atEntry = other.atEntry;
    currentStoredName = other.currentStoredName;
    archiveComment = other.archiveComment;
    nameBytesWritten = other.nameBytesWritten;
    return *this;
}

void CZipReader::close()
{
    CMutexLock lock(mutex);
    if (archive == nullptr) return;
    const CCaptureWatch watch(archive->io);
    const int result = detail::unzcompat::unzClose(archive->handle);
    archive->handle = nullptr;
    if (result == UNZ_OK) {
        delete std::exchange(archive, nullptr);
        return;
    }
    // The captured error must be fetched before the adapter goes with the record.
    const vesk::P<CError> captured = watch.fresh();
    delete std::exchange(archive, nullptr);
    if (result == UNZ_ERRNO && captured) captured->raise();
    throw makeError("unzClose failed", resultURIProps(result, uriText()));
}

String CZipReader::uriText() const
{
    return archiveURI.toString(true);
}

void CZipReader::throwClosed() const
{
    throw detail::closedArchiveError(uriText());
}

void CZipReader::clearEntryRecord() noexcept
{
    vesk::initMemory(&archive->fileInfo, 0, sizeof archive->fileInfo);
    // Clearing all 65 537 bytes on every step would dominate walking a large archive. minizip
    // writes only the name and one zero after it, so clearing what the previous name wrote
    // leaves the buffer exactly as zero-filled as a full clear would.
    vesk::initMemory(nameBuffer.getData(), 0, static_cast<std::size_t>(nameBytesWritten));
    nameBytesWritten = 0;
}

void CZipReader::noteNameWritten(int result) noexcept
{
    if (result == UNZ_END_OF_LIST_OF_FILE) return; // no name was fetched
    if (result != UNZ_OK) {
        // A failure may have come after part of a name was read.
        nameBytesWritten = nameBuffer.getLength();
        return;
    }
    const auto written = std::min<uLong>(archive->fileInfo.size_filename + 1, nameBufferRoom);
    nameBytesWritten = static_cast<std::int32_t>(written);
}

void CZipReader::prepareStep(const char* stillOpenMessage)
{
    if (archive == nullptr) throwClosed();
    if (entryStreamOpen) throw makeError(stillOpenMessage, uriProps(uriText()));
    archive->previousInfo = archive->fileInfo;
    archive->previousEntry = archive->handle->getCurrent();
    clearEntryRecord();
}

bool CZipReader::takeStepResult(int result, bool& positioned)
{
    positioned = result == UNZ_OK;
    if (positioned) {
        takeCurrentEntry();
        return true;
    }
    if (result != UNZ_END_OF_LIST_OF_FILE) {
        // Failed: still at the entry before, record and all, so that its sizes and the data
        // that a stream opened now reads agree.
        archive->fileInfo = archive->previousInfo;
        archive->handle->setCurrent(archive->previousEntry);
        return false;
    }
    atEntry = false;
    currentStoredName.clear();
    return true;
}

void CZipReader::takeCurrentEntry()
{
    // The bytes alone: a failed step that follows leaves the entry as it was, name and all.
    currentStoredName.assign(nameBuffer.getData());
    atEntry = true;
    atFirstEntry = false;
}

bool CZipReader::nextFile()
{
    CMutexLock lock(mutex);
    prepareStep("CZipReader cannot advance to next file because the current file is still open.");
    const CCaptureWatch watch(archive->io);
    const int result = atFirstEntry
        ? detail::unzcompat::unzGoToFirstFile2(archive->handle, &archive->fileInfo,
                                               nameBuffer.getData(), nameBufferRoom, nullptr, 0,
                                               nullptr, 0)
        : detail::unzcompat::unzGoToNextFile2(archive->handle, &archive->fileInfo,
                                              nameBuffer.getData(), nameBufferRoom, nullptr, 0,
                                              nullptr, 0);
    noteNameWritten(result);
    if (bool positioned = false; takeStepResult(result, positioned)) return positioned;
    if (result == UNZ_ERRNO) watch.raiseFresh();
    throw makeError(atFirstEntry ? "unzGoToFirstFile2 failed" : "unzGoToNextFile2 failed",
                    uriResultProps(uriText(), result));
}

bool CZipReader::tryGoToFile(const CURI& relativeURI)
{
    CMutexLock lock(mutex);
    prepareStep("CZipReader cannot advance to another file because the current file is still open.");
    const std::string sought = relativeURI.getPath().toUTF8();
    const CCaptureWatch watch(archive->io);
    // The index answers as minizip's search with compareEntryNames would, without cleaning
    // every stored name on every lookup.
    int result = archive->entryLookup.locate(*archive->handle, sought.c_str());
    if (result == UNZ_OK) {
        result = detail::unzcompat::unzGetCurrentFileInfo64(archive->handle, &archive->fileInfo,
                                                            nameBuffer.getData(), nameBufferRoom,
                                                            nullptr, 0, nullptr, 0);
        noteNameWritten(result);
    }
    if (bool positioned = false; takeStepResult(result, positioned)) return positioned;
    if (result == UNZ_ERRNO) watch.raiseFresh();
    throw makeError("unzLocateFile failed", uriResultProps(uriText(), result));
}

bool CZipReader::goToEntry(std::int64_t index)
{
    CMutexLock lock(mutex);
    prepareStep("CZipReader cannot advance to another file because the current file is still open.");
    const int result = index < 0 ? UNZ_END_OF_LIST_OF_FILE
                                 : detail::unzcompat::unzGoToEntry(archive->handle, static_cast<std::uint64_t>(index),
                                                                  &archive->fileInfo, nameBuffer.getData(),
                                                                  nameBufferRoom);
    noteNameWritten(result);
    if (bool positioned = false; takeStepResult(result, positioned)) return positioned;
    throw makeError("unzGoToFilePos64 failed", uriResultProps(uriText(), result));
}

// The name is decoded and cleaned when asked for, not at each step: walking a large archive
// for its sizes or a few names would otherwise spend most of its time building texts that
// nobody reads.

CURI CZipReader::getCurrentFileRelativeURI() const
{
    if (!atEntry) return CURI();
    return detail::format::entryNameToURI(detail::format::decodeEntryName(currentStoredName.c_str()));
}

String CZipReader::getCurrentFileStoredName() const
{
    if (!atEntry) return String();
    return detail::format::decodeEntryName(currentStoredName.c_str());
}

std::string CZipReader::getCurrentFileRelativePath() const
{
    if (!atEntry) return std::string();
    if (detail::format::isCleanASCIIName(currentStoredName)) return currentStoredName;
    return getCurrentFileRelativeURI().getPath().toUTF8();
}

namespace {

/// Where "version made by" names a host whose external attributes carry a Unix mode.
bool hostKeepsUnixMode(std::uint8_t host)
{
    return host == static_cast<std::uint8_t>(HostSystem::Unix) || host == static_cast<std::uint8_t>(HostSystem::MacOSX);
}

constexpr std::uint32_t unixTypeMask = 0170000;
constexpr std::uint32_t unixDirectory = 0040000;
constexpr std::uint32_t unixSymbolicLink = 0120000;
constexpr std::uint8_t dosDirectory = 0x10;

EntryEncryption encryptionOf(const detail::format::CDirectoryEntry& entry,
                             const detail::format::CAesExtra& aes)
{
    if ((entry.flags & detail::format::flagEncrypted) == 0) return EntryEncryption::None;
    // Bit 6 is strong encryption, PKWARE's own, which the library does not read.
    if ((entry.flags & detail::format::flagStrongEncryption) != 0) return EntryEncryption::Unknown;
    if (entry.method != detail::format::methodAES) return EntryEncryption::Traditional;
    if (!aes.present || aes.unusable) return EntryEncryption::Unknown;
    switch (aes.strength) {
    case 1: return EntryEncryption::AES128;
    case 2: return EntryEncryption::AES192;
    case 3: return EntryEncryption::AES256;
    default: return EntryEncryption::Unknown;
    }
}

} // namespace

bool CZipReader::isCurrentFileDirectory() const noexcept
{
    if (!atEntry) return false;
    if (!currentStoredName.empty() && currentStoredName.back() == '/') return true;
    if (archive == nullptr) return false;
    const detail::format::CDirectoryEntry& entry = archive->handle->getEntries()[archive->handle->getCurrent()];
    const std::uint32_t mode = entry.externalAttributes >> 16;
    if (mode != 0 && hostKeepsUnixMode(static_cast<std::uint8_t>(entry.versionMadeBy >> 8)))
        return (mode & unixTypeMask) == unixDirectory;
    return (entry.externalAttributes & dosDirectory) != 0;
}

CZipEntryInfo CZipReader::getCurrentFileInfo() const
{
    CZipEntryInfo info;
    if (!atEntry) return info;
    info.relativeURI = getCurrentFileRelativeURI();
    info.storedName = getCurrentFileStoredName();
    info.isDirectory = !currentStoredName.empty() && currentStoredName.back() == '/';
    if (archive == nullptr) return info;

    const detail::format::CCentralDirectory& directory = archive->handle->getDirectory();
    const detail::format::CDirectoryEntry& entry = directory.entries.at(archive->handle->getCurrent());
    const unsigned char* const bytes = directory.bytes.data();
    const detail::format::CByteSpan extra = entry.extra();
    const detail::format::CByteSpan comment = entry.comment();

    info.uncompressedSize = getCurrentFileUncompressedSize();
    info.compressedSize = getCurrentFileCompressedSize();
    info.crc = entry.crc;
    const detail::format::CAesExtra aes =
        detail::format::readAesExtra(bytes + extra.offset, static_cast<std::size_t>(extra.length));
    const bool aesMethod = entry.method == detail::format::methodAES && aes.present && !aes.unusable;
    info.method = aesMethod ? aes.method : entry.method;
    info.encryption = encryptionOf(entry, aes);
    info.hostSystem = static_cast<std::uint8_t>(entry.versionMadeBy >> 8);
    info.externalAttributes = entry.externalAttributes;
    info.dosAttributes = static_cast<std::uint8_t>(entry.externalAttributes & 0xFF);
    if (const std::uint32_t mode = entry.externalAttributes >> 16; mode != 0 && hostKeepsUnixMode(info.hostSystem))
        info.unixMode = mode;
    info.isDirectory = isCurrentFileDirectory();
    info.isSymbolicLink = info.unixMode && (*info.unixMode & unixTypeMask) == unixSymbolicLink;
    info.modifiedTimeFields = getCurrentFileModifiedTimeFields();
    info.modifiedTimeUTC =
        detail::format::readModifiedTimeUTC(bytes + extra.offset, static_cast<std::size_t>(extra.length));
    if (comment.length > 0) {
        const std::string text(reinterpret_cast<const char*>(bytes + comment.offset),
                               static_cast<std::size_t>(comment.length));
        info.comment = detail::format::decodeEntryName(text.c_str());
    }
    return info;
}

String CZipReader::getArchiveComment() const
{
    return archiveComment;
}

// A closed reader has released the record that holds the entry's details: it answers as if
// not positioned.

std::int64_t CZipReader::getCurrentFileUncompressedSize() const
{
    if (archive == nullptr || !atEntry) return 0;
    return static_cast<std::int64_t>(archive->fileInfo.uncompressed_size);
}

std::int64_t CZipReader::getCurrentFileCompressedSize() const
{
    if (archive == nullptr || !atEntry) return 0;
    return static_cast<std::int64_t>(archive->fileInfo.compressed_size);
}

vesk::CTimeFields CZipReader::getCurrentFileModifiedTimeFields() const
{
    if (archive == nullptr || !atEntry) return vesk::CTimeFields();
    const tm_unz& date = archive->fileInfo.tmu_date;
    if (date.tm_mday == 0 || date.tm_mday > 31) return vesk::CTimeFields();
    // minizip counts months from 0; a stored month of 0 wraps to 0 again here, as stored.
    return vesk::CTimeFields(static_cast<int>(date.tm_year), static_cast<int>(date.tm_mon + 1u),
                             static_cast<int>(date.tm_mday), static_cast<int>(date.tm_hour),
                             static_cast<int>(date.tm_min), static_cast<int>(date.tm_sec), 0.0, 0,
                             false);
}

} // namespace tessim
