#pragma once

// What the reader's tests share: archives written by Python's zipfile, byte patching, reading
// every entry back, and a one-line description of a framework error to compare with.

#include "support/TestSupport.h"

#include <archive/ZipReader.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>
#include <framework/TimeFields.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessim::test {

/// One entry for writeZipWithPython. `name` is the stored name as UTF-8 (Python sets bit 11
/// for names that are not ASCII).
struct PyEntry {
    enum Method { Stored, Deflated, Bzip2, Lzma };

    std::string name;
    Bytes data;
    Method method = Deflated;
    std::array<int, 6> time{2021, 7, 14, 13, 45, 30};
};

/// Writes an archive with Python's zipfile; `forceZip64` writes every entry with Zip64 headers.
void writeZipWithPython(const std::string& path, const std::vector<PyEntry>& entries,
                        bool forceZip64 = false);

/// Replaces every occurrence of `from` by `to` (same length); returns how many were replaced.
std::size_t patchBytes(Bytes& bytes, const std::string& from, const Bytes& to);
/// The offset of the first occurrence of `what`, or npos.
std::size_t findBytes(const Bytes& bytes, const Bytes& what, std::size_t start = 0);
/// The little-endian field of `width` bytes at `at`, as the ZIP format stores its numbers.
std::uint64_t fieldAt(const Bytes& bytes, std::size_t at, int width);
/// Stores `value` as a little-endian field of `width` bytes at `at`.
void putField(Bytes& bytes, std::size_t at, int width, std::uint64_t value);

/// What a walk through the reader saw of one entry.
struct SeenEntry {
    std::string path;
    std::int64_t uncompressedSize = 0;
    std::int64_t compressedSize = 0;
    vesk::CTimeFields time;
    Bytes data;
};

/// Reads a stream to its end in pieces of `chunk` bytes and closes it.
Bytes readToEnd(vesk::IInStream& stream, std::int32_t chunk = 7001);
/// Walks the reader from where it is with nextFile, reading each entry.
std::vector<SeenEntry> readAllEntries(CZipReader& reader, std::int32_t chunk = 7001);
/// Just the relative paths, from a walk with nextFile.
std::vector<std::string> walkPaths(CZipReader& reader);

/// "Type code "message" {name=value, ...}" and " <- " and the cause, and so on down the causes:
/// type, code or problem, message, second text, properties in order, all in one comparable line.
std::string describe(const vesk::CError& error);

/// The framework error that `action` throws, described; a failure when it throws none or
/// something else.
std::string describeThrown(const std::function<void()>& action);

/// A reader on a local file.
vesk::P<CZipReader> openReader(const TempDir& dir, const std::string& name,
                               const std::string& password = std::string());

/// The URI text of a file in `dir`, as the reader puts it into "uri".
std::string uriText(const TempDir& dir, const std::string& name);

/// Skips the current test when `tool` is not installed.
#define TESSIM_REQUIRE_TOOL(tool)                                                                  \
    do {                                                                                           \
        if (!::tessim::test::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";          \
    } while (false)

} // namespace tessim::test
