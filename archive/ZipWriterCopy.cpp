// CZipWriter::copyEntry and copyArchiveComment: entries and comments taken from a reader as the
// source archive stores them, without decoding anything.

#include "ZipReader_p.h"
#include "ZipWriter_p.h"

#include "format/EntryNames_p.h"
#include "format/ExtraFields_p.h"
#include "format/Records_p.h"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tessim {

using detail::CCaptureWatch;
using detail::CZipCallWatch;
using detail::makeError;
using detail::resultURIProps;
using detail::uriProps;
using vesk::CError;
using vesk::CMutexLock;
using vesk::CProps;
using vesk::P;
using vesk::String;

namespace {

/// What the copy reads the stored data in.
constexpr std::size_t copyPiece = std::size_t(1) << 20;

/// The extra fields of a stored entry that its copy keeps: all but the Zip64 field, whose sizes
/// and offset are the source's and which the writer writes anew where the copy needs one, and
/// the padding of growth hints, which the writer adds itself. A field cut short at the end of
/// the block is no field, and goes too.
std::string keptExtraFields(std::string_view block)
{
    std::string kept;
    kept.reserve(block.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    detail::format::forEachExtraField(bytes, block.size(), [&](const detail::format::CExtraField& field) {
        if (field.id != detail::format::extraZip64 && field.id != detail::format::extraGrowthHint) {
            const auto* start = reinterpret_cast<const char*>(field.body) - 4;
            kept.append(start, field.length + 4);
        }
        return true;
    });
    return kept;
}

/// The entry's DOS date and time as minizip takes them. minizip uses `dosDate` unless it is 0,
/// and converts the calendar fields otherwise; for a stored date of 0 the fields are chosen so
/// that the conversion gives exactly the stored value: day 0, month "-1" (minizip adds 1, which
/// wraps to 0), year 0, and the time of day as stored.
zip_fileinfo storedFileInfo(const detail::format::CDirectoryEntry& entry)
{
    zip_fileinfo info{};
    info.dosDate = (static_cast<uLong>(entry.dosDate) << 16) | entry.dosTime;
    if (entry.dosDate == 0) {
        info.tmz_date.tm_hour = entry.dosTime >> 11;
        info.tmz_date.tm_min = (entry.dosTime >> 5) & 0x3F;
        info.tmz_date.tm_sec = (entry.dosTime & 0x1F) * 2u;
        info.tmz_date.tm_mon = std::numeric_limits<uInt>::max();
    }
    info.internal_fa = entry.internalAttributes;
    info.external_fa = entry.externalAttributes;
    return info;
}

[[noreturn]] void throwNotCopyable(const String& uri, std::string_view name, const char* reason)
{
    CProps props;
    props.add("uri", uri);
    props.add("name", detail::format::decodeEntryName(std::string(name).c_str()));
    props.add("reason", String(reason));
    throw makeError("The entry cannot be copied", props);
}

} // namespace

void CZipWriter::copyEntry(CZipReader& source)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    if (entryStreamOpen)
        throw makeError("Internal error: CZipWriter::copyEntry called before previous added file was finished.",
                        uriProps(uriText()));
    // Always this writer's lock first, then the reader's: nothing takes them the other way round.
    CMutexLock sourceLock(source.mutex);
    if (!source.atEntry)
        throw makeError("CZipReader not positioned at a file. Cannot copy entry.", uriProps(source.uriText()));
    if (source.archive == nullptr) source.throwClosed();
    if (source.entryStreamOpen)
        throw makeError("CZipReader has an open entry stream. Cannot copy entry.", uriProps(source.uriText()));

    detail::unzcompat::CUnzArchive& sourceFile = source.archive->file;
    const detail::format::CDirectoryEntry& entry = sourceFile.getEntries()[sourceFile.getCurrent()];
    const detail::format::CCentralDirectory& directory = sourceFile.getDirectory();
    const std::string_view name = directory.name(entry);
    const std::string_view comment = directory.comment(entry);
    if (name.find('\0') != std::string_view::npos) throwNotCopyable(source.uriText(), name, "its name holds a NUL byte");
    if (comment.find('\0') != std::string_view::npos)
        throwNotCopyable(source.uriText(), name, "its comment holds a NUL byte");

    std::uint64_t dataStart = 0;
    std::string localExtra;
    {
        const CCaptureWatch watch(source.archive->io);
        const int located = source.archive->currentFile.locateStored(dataStart, localExtra);
        if (located != UNZ_OK) {
            if (located == UNZ_ERRNO) watch.raiseFresh();
            throw detail::streamFailure(vesk::CFileSystemError::IOFailed,
                                        detail::errorCause("unzOpenCurrentFile failed",
                                                           detail::uriResultProps(source.uriText(), located)),
                                        source.archive->currentFile.getFailureText());
        }
    }

    const std::string nameBytes(name);
    const std::string commentBytes(comment);
    const std::string keptLocal = keptExtraFields(localExtra);
    const std::string keptCentral = keptExtraFields(directory.extra(entry));
    const zip_fileinfo info = storedFileInfo(entry);
    const auto failWrite = [&](const char* message, int result) {
        if (result == ZIP_ERRNO) {
            if (P<CError> captured = archive->io.getLastError()) captured->raise();
        }
        throw makeError(message, resultURIProps(result, uriText()));
    };

    {
        const CZipCallWatch watch(archive->io);
        const int opened = watch.judge(archive->currentEntry.zipOpenNewFileInZip4_64(
            archive->handle, nameBytes.c_str(), &info, keptLocal.empty() ? nullptr : keptLocal.data(),
            static_cast<uInt>(keptLocal.size()), keptCentral.empty() ? nullptr : keptCentral.data(),
            static_cast<uInt>(keptCentral.size()), commentBytes.c_str(), entry.method, 0, 1, -MAX_WBITS,
            DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, entry.versionMadeBy, entry.flags, 1));
        if (opened != ZIP_OK) failWrite("zipOpenNewFileInZip4_64 failed", opened);
    }

    // From here on the entry is open in minizip, and is closed whatever happens: an entry that
    // failed half-way is then in the directory with less than its data, and never left open for
    // the next entry to run into.
    const auto closeEntry = [&](std::uint64_t uncompressedSize, std::uint32_t crc) {
        const CZipCallWatch watch(archive->io);
        return watch.judge(archive->currentEntry.zipCloseFileInZipRaw64(archive->handle, uncompressedSize, crc));
    };
    try {
        detail::unzcompat::CArchiveDataSource data(sourceFile);
        data.begin(dataStart, entry.compressedSize);
        std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize, copyPiece)));
        for (;;) {
            const CCaptureWatch readWatch(source.archive->io);
            const std::int64_t count = data.read(buffer.data(), buffer.size());
            if (count == 0) break;
            if (count < 0) {
                readWatch.raiseFresh();
                throw detail::streamFailure(
                    vesk::CFileSystemError::IOFailed,
                    detail::errorCause("unzReadCurrentFile failed", detail::uriResultProps(source.uriText(), UNZ_ERRNO)),
                    "The archive ends before the entry's stored data does.");
            }
            const CZipCallWatch writeWatch(archive->io);
            const int written = writeWatch.judge(
                archive->currentEntry.zipWriteInFileInZip(archive->handle, buffer.data(), static_cast<unsigned>(count)));
            if (written != ZIP_OK) failWrite("zipWriteInFileInZip failed", written);
        }
    } catch (const std::exception&) {
        (void)closeEntry(0, 0);
        throw;
    }
    const int closed = closeEntry(entry.uncompressedSize, entry.crc);
    if (closed != ZIP_OK) failWrite("zipCloseFileInZipRaw64 failed", closed);
}

void CZipWriter::copyArchiveComment(CZipReader& source)
{
    CMutexLock lock(mutex);
    if (archive == nullptr) throw detail::closedArchiveError(uriText());
    CMutexLock sourceLock(source.mutex);
    if (source.archive == nullptr) source.throwClosed();
    // minizip writes the comment as a C string: what follows a NUL byte, which no reader shows,
    // would be cut off there in any case.
    const std::string& stored = source.archive->file.getDirectory().archiveComment;
    archiveComment = stored.substr(0, stored.find('\0'));
}

} // namespace tessim
