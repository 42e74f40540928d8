/*
 * Answers minizip-style calls from a central directory that CUnzArchive::open has already read
 * into memory, so moving between entries only changes an index held by the archive. The file
 * itself is touched again when an entry is located or read. CCurrentFile takes the entry at that
 * index, checks its local record against the directory, points its data source at the stored bytes
 * and lets the chain of stages pull from there. The order is therefore open the archive, position,
 * open the entry, read, close the entry.
 */
#include "UnzipCompat_p.h"

#include <archive/format/DataDescriptor_p.h>
#include <archive/format/ExtraFields_p.h>
#include <archive/format/Headers_p.h>
#include <archive/format/Layout_p.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tessim::detail::unzcompat {

// CCurrentFile::fail passes a stage's code on to the caller untranslated, which is right only
// while the two sets of numbers agree.
static_assert(resultParamError == UNZ_PARAMERROR && resultBadArchive == UNZ_BADZIPFILE
                  && resultInternalError == UNZ_INTERNALERROR && resultCrcError == UNZ_CRCERROR,
              "the stages report failures in minizip's numbers");

namespace {

/// minizip's split of a DOS date and time, its month counted from 0 (a stored month of 0 wraps).
tm_unz splitDosTime(std::uint16_t date, std::uint16_t time) noexcept
{
    // A time of 0x6B5D holds 13, 26 and 29 in its three fields and gives 13:26:58. Nothing is
    // range-checked, so the caller may get values that no clock or calendar has.
    tm_unz split{};
    split.tm_mday = date & 0x1fu;
    split.tm_mon = ((date & 0x1E0u) / 0x20u) - 1u;
    split.tm_year = ((date & 0xFE00u) / 0x200u) + 1980u;
    split.tm_hour = (time & 0xF800u) / 0x800u;
    split.tm_min = (time & 0x7E0u) / 0x20u;
    // Seconds are stored halved to fit five bits: odd seconds cannot occur, and a stored 31 gives
    // 62.
    split.tm_sec = 2u * (time & 0x1fu);
    return split;
}

// The three size fields are the lengths that the directory states, not what a caller's buffer
// received; comparing them with the buffer sizes shows whether a text was cut.
void fillInfo(const format::CDirectoryEntry& entry, unz_file_info64& info) noexcept
{
    // Clears the members that are not assigned below, so that no old value of the caller's
    // survives.
    info = unz_file_info64{};
    info.version = entry.versionMadeBy;
    info.version_needed = entry.versionNeeded;
    info.flag = entry.flags;
    info.compression_method = entry.method;
    info.dosDate = (static_cast<uLong>(entry.dosDate) << 16) | entry.dosTime;
    info.crc = entry.crc;
    info.compressed_size = entry.compressedSize;
    info.uncompressed_size = entry.uncompressedSize;
    info.size_filename = entry.nameLength;
    info.size_file_extra = entry.extraLength;
    info.size_file_comment = entry.commentLength;
    info.disk_num_start = entry.disk;
    info.internal_fa = entry.internalAttributes;
    info.external_fa = entry.externalAttributes;
    info.tmu_date = splitDosTime(entry.dosDate, entry.dosTime);
}

/// As minizip copies a name or comment: a zero after it when the buffer has room, else as much
/// as fits.
void copyText(std::string_view text, char* buffer, uLong bufferSize) noexcept
{
    if (buffer == nullptr || bufferSize == 0) return;
    std::size_t count = text.size();
    // The comparison is strict because the zero needs a byte of its own: five characters in a
    // buffer of six are terminated, in a buffer of five they fill it and no zero follows.
    if (count < bufferSize)
        buffer[count] = '\0';
    else
        count = bufferSize;
    std::memcpy(buffer, text.data(), count);
}

// The common end of every call that reports an entry. Each output is optional: a null pointer
// skips it, and for the texts a size of 0 does too.
int fillCurrent(CUnzArchive& file, unz_file_info64* info, char* fileName, uLong fileNameBufferSize,
                void* extraField, uLong extraFieldBufferSize, char* comment, uLong commentBufferSize)
{
    // Catches an archive that is not positioned, whose current number equals the entry count,
    // before it is used as an index.
    if (file.getCurrent() >= file.getEntries().size()) return UNZ_PARAMERROR;
    const format::CDirectoryEntry& entry = file.getEntries()[file.getCurrent()];
    const format::CCentralDirectory& directory = file.getDirectory();
    if (info != nullptr) fillInfo(entry, *info);
    copyText(directory.name(entry), fileName, fileNameBufferSize);
    // Extra fields are binary, so no zero is added; the caller takes their length from
    // info->size_file_extra.
    if (extraField != nullptr) {
        const std::string_view extra = directory.extra(entry);
        std::memcpy(extraField, extra.data(), std::min<std::size_t>(extra.size(), extraFieldBufferSize));
    }
    copyText(directory.comment(entry), comment, commentBufferSize);
    return UNZ_OK;
}

/// What lies past the last entry: the end of the list, or the records that could not be read.
int endOfEntries(const CUnzArchive& file) noexcept
{
    // Keeps a damaged directory from passing for a complete one: a caller that walks to the end
    // learns that entries may be missing.
    return file.getDirectory().stopsShort.empty() ? UNZ_END_OF_LIST_OF_FILE : UNZ_BADZIPFILE;
}

} // namespace

// The result is the caller's own object, not a new one, so there is nothing to free. The reason
// for a null is still to be had from the archive's getFailureText().
CUnzArchive* unzOpen2_64(const void* path, CUnzArchive& archive)
{
    return archive.open(path) == UNZ_OK ? &archive : nullptr;
}

int unzClose(CUnzArchive* file)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    return file->close();
}

int unzGetCurrentFileInfo64(CUnzArchive* file, unz_file_info64* info, char* fileName,
                            uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                            char* comment, uLong commentBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    return fillCurrent(*file, info, fileName, fileNameBufferSize, extraField, extraFieldBufferSize,
                       comment, commentBufferSize);
}

int unzGoToFirstFile2(CUnzArchive* file, unz_file_info64* info, char* fileName,
                      uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                      char* comment, uLong commentBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    // Tested before the position is set, so an archive without entries keeps the position it had.
    if (file->getEntries().empty()) return endOfEntries(*file);
    file->setCurrent(0);
    return fillCurrent(*file, info, fileName, fileNameBufferSize, extraField, extraFieldBufferSize,
                       comment, commentBufferSize);
}

int unzGoToNextFile2(CUnzArchive* file, unz_file_info64* info, char* fileName,
                     uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                     char* comment, uLong commentBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    // When not positioned, the current number is the entry count, so the next lies past the end as
    // well and the call reports the end.
    const std::size_t next = file->getCurrent() + 1;
    if (next >= file->getEntries().size()) return endOfEntries(*file);
    file->setCurrent(next);
    return fillCurrent(*file, info, fileName, fileNameBufferSize, extraField, extraFieldBufferSize,
                       comment, commentBufferSize);
}

int unzGoToEntry(CUnzArchive* file, std::uint64_t entry, unz_file_info64* info, char* fileName,
                 uLong fileNameBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    // Compared in 64 bits before the cast below: where size_t has 32 bits, entry 4294967296 would
    // otherwise become entry 0.
    if (entry >= file->getEntries().size()) return endOfEntries(*file);
    file->setCurrent(static_cast<std::size_t>(entry));
    return fillCurrent(*file, info, fileName, fileNameBufferSize, nullptr, 0, nullptr, 0);
}

// Walks the archive with the ordinary moves, so a match leaves the archive positioned on the entry
// found, ready for CCurrentFile::open. Each call starts from the first entry, whatever the
// position was.
int unzLocateFile(CUnzArchive* file, const char* fileName, NameComparer comparer)
{
    if (file == nullptr || fileName == nullptr || comparer == nullptr) return UNZ_PARAMERROR;
    const std::size_t saved = file->getCurrent();
    // Room for the longest name and the zero after it.
    std::vector<char> storedName(maxNameBytes + 2, '\0');
    // One more than the longest name, so that copyText still finds room for the zero. The buffer's
    // last byte is never handed out and stays zero.
    const uLong room = static_cast<uLong>(storedName.size() - 1);
    int result = unzGoToFirstFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    while (result == UNZ_OK) {
        if (comparer(file, storedName.data(), fileName) == 0) return UNZ_OK;
        result = unzGoToNextFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    }
    // Only a search through the complete list puts the old position back; after another failure it
    // stays where the walk stopped.
    if (result == UNZ_END_OF_LIST_OF_FILE) file->setCurrent(saved);
    return result;
}

std::int64_t CArchiveDataSource::read(unsigned char* buffer, std::size_t size)
{
    // Keeps a large request inside the entry: with 100 bytes left, reads of 64 return 64, then 36,
    // then 0.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    if (take == 0) return 0;
    if (!archive.readAt(dataPosition, buffer, take)) return UNZ_ERRNO;
    // Advanced only after a successful read, so a failed one leaves position and remainder as they
    // were.
    dataPosition += take;
    left -= take;
    return static_cast<std::int64_t>(take);
}

// Returns the code it is given, so that a caller can record the reason and leave in one statement.
int CCurrentFile::fail(int result, std::string why)
{
    failureText = std::move(why);
    return result;
}

int CCurrentFile::fail(CStageResult result)
{
    return fail(result.code, std::move(result.why));
}

// Each check relies on those before it: the directory's values must be usable before the offset is
// followed, and the local header must match before its lengths place the data. A refused record
// leaves its reason in failureText; a failed read gives UNZ_ERRNO without one.
std::uint64_t CCurrentFile::locateData(const format::CDirectoryEntry& entry, std::size_t number, int& result,
                                       format::CLocalHeader* localOut)
{
    result = UNZ_OK;
    if (entry.zip64Defect != nullptr) {
        result = fail(UNZ_BADZIPFILE, "The entry's Zip64 extra field lacks or garbles the sizes or offset that "
                                      "its record leaves to it.");
        return 0;
    }
    const std::uint64_t limit = archive.getLimit(number);
    // In the test below, at >= limit comes first so that limit - at cannot wrap. With the format's
    // 30-byte header, an offset of 1000 and a limit of 1020 leave 20 bytes, and the entry is
    // refused.
    const std::uint64_t at = entry.localHeaderOffset;
    // Entries that share their local record, or whose record starts in the directory, have no
    // room of their own: the overlapping archives of zip bombs.
    if (at >= limit || limit - at < format::localHeaderSize) {
        result = fail(UNZ_BADZIPFILE, "The entry's local record overlaps another entry or the central "
                                      "directory: the archive is forged or corrupt.");
        return 0;
    }
    unsigned char header[format::localHeaderSize];
    if (!archive.readAt(at, header, sizeof header)) {
        result = UNZ_ERRNO;
        return 0;
    }
    const format::CLocalHeader local = format::readLocalHeader(header);
    if (const char* why = format::localHeaderMismatch(entry, local)) {
        result = fail(UNZ_BADZIPFILE, why);
        return 0;
    }
    // The lengths come from the local header, since its extra fields may differ from the
    // directory's. A header at 100 with an 8-byte name and 20 bytes of extra fields puts the data
    // at 100 + 30 + 8 + 20 = 158.
    const std::uint64_t dataStart = at + format::localHeaderSize + local.nameLength + local.extraLength;
    // Written as a subtraction because dataStart + compressedSize could wrap for a huge stated
    // size and then seem to fit.
    if (dataStart > limit || entry.compressedSize > limit - dataStart) {
        result = fail(UNZ_BADZIPFILE, "The entry's data runs into another entry or the central directory: "
                                      "the archive is forged or corrupt.");
        return 0;
    }
    // The local header of a bit-3 entry holds no CRC or sizes to compare; its descriptor does,
    // and what it says must be what the directory says, or one of the two is forged.
    if ((local.flags & format::flagDataDescriptor) != 0) {
        // Cannot pass the limit after the check above, so limit - dataEnd below is 0 or more.
        const std::uint64_t dataEnd = dataStart + entry.compressedSize;
        unsigned char descriptor[format::maxDataDescriptorSize];
        // A descriptor may be shorter than the maximum, so what is read stops at the limit instead
        // of reaching into the next record. With nothing left the read is skipped, and the
        // comparison is still made with a length of 0.
        const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof descriptor, limit - dataEnd));
        if (available != 0 && !archive.readAt(dataEnd, descriptor, available)) {
            result = UNZ_ERRNO;
            return 0;
        }
        format::CDataDescriptor expected;
        expected.crc = entry.crc;
        expected.compressedSize = entry.compressedSize;
        expected.uncompressedSize = entry.uncompressedSize;
        if (const char* why = format::dataDescriptorMismatch(descriptor, available, expected)) {
            result = fail(UNZ_BADZIPFILE, why);
            return 0;
        }
    }
    if (localOut != nullptr) *localOut = local;
    return dataStart;
}

// Uses neither the source nor the chain, which is why an entry being read is not disturbed;
// failureText, however, is shared and is cleared here.
int CCurrentFile::locateStored(std::uint64_t& dataStart, std::string& localExtra)
{
    failureText.clear();
    const std::size_t number = archive.getCurrent();
    if (number >= archive.getEntries().size()) return UNZ_PARAMERROR;
    const format::CDirectoryEntry& entry = archive.getEntries()[number];
    int located = UNZ_OK;
    format::CLocalHeader local;
    dataStart = locateData(entry, number, located, &local);
    if (located != UNZ_OK) return located;
    // locateData has checked that the header's name and extra fields end before the data.
    localExtra.resize(local.extraLength);
    if (local.extraLength != 0
        && !archive.readAt(entry.localHeaderOffset + format::localHeaderSize + local.nameLength, localExtra.data(),
                           localExtra.size()))
        return UNZ_ERRNO;
    return UNZ_OK;
}

int CCurrentFile::open(const crypto::CSecretBytes* password)
{
    // Comes first because the old chain reads through the same source that is redirected below.
    // The earlier entry's verdict is not asked for, so a caller who wants it must call close()
    // before opening again.
    chain.close();
    entryOpen = false;
    failureText.clear();
    const std::size_t number = archive.getCurrent();
    if (number >= archive.getEntries().size()) return UNZ_PARAMERROR;
    const format::CDirectoryEntry& entry = archive.getEntries()[number];

    CEntryFacts facts;
    facts.method = entry.method;
    facts.flags = entry.flags;
    facts.crc = entry.crc;
    facts.dosDateTime = (static_cast<std::uint32_t>(entry.dosDate) << 16) | entry.dosTime;
    facts.compressedSize = entry.compressedSize;
    facts.uncompressedSize = entry.uncompressedSize;
    const std::string_view extra = archive.getDirectory().extra(entry);
    facts.aes = format::readAesExtra(reinterpret_cast<const unsigned char*>(extra.data()), extra.size());
    // This check and the next need only the directory's facts, so an entry that cannot be read is
    // refused before its local record is fetched.
    if (CStageResult readable = checkReadable(facts); !readable.ok()) return fail(std::move(readable));
    const bool havePassword = password != nullptr && !password->empty();
    if (CStageResult planned = checkReadPlan(facts, havePassword); !planned.ok())
        return fail(std::move(planned));

    int located = UNZ_OK;
    const std::uint64_t dataStart = locateData(entry, number, located);
    if (located != UNZ_OK) return located;
    // Must precede chain.open, which may already read from the source, for instance to verify the
    // password.
    source.begin(dataStart, entry.compressedSize);
    // An unencrypted entry gets no password even when the caller gave one, so one password can
    // serve a mixed archive.
    CStageResult opened = chain.open(facts, source, needsPassword(facts) ? password : nullptr);
    if (!opened.ok()) {
        chain.close();
        return fail(std::move(opened));
    }
    // Set last, so that read() after any failed open returns UNZ_PARAMERROR instead of using a
    // chain that was never completed.
    entryOpen = true;
    return UNZ_OK;
}

int CCurrentFile::read(void* buffer, unsigned size)
{
    if (!entryOpen) return UNZ_PARAMERROR;
    return static_cast<int>(chain.read(static_cast<unsigned char*>(buffer), size));
}

int CCurrentFile::close()
{
    failureText.clear();
    if (!entryOpen) return UNZ_OK;
    // Taken before the chain is closed, while it still holds the state that the verdict judges.
    // The entry is closed even when the verdict is bad, so a second close() returns UNZ_OK and
    // clears the reason.
    CStageResult verdict = chain.verdict();
    chain.close();
    entryOpen = false;
    if (!verdict.ok()) return fail(std::move(verdict));
    return UNZ_OK;
}

} // namespace tessim::detail::unzcompat
