#pragma once

// The links of the chains that an entry's data goes through: each read stage pulls from the one
// before it, each write stage pushes into the one after it. Results are minizip's and zlib's
// numbers, which agree on 0 for success, so that the compatibility layer hands them on as they
// are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tessim::detail {

/// minizip's numbers for the failures that the stages report themselves, so that the
/// compatibility layer hands them on unchanged (it checks that they agree with minizip's).
inline constexpr int resultParamError = -102;    ///< UNZ_PARAMERROR, ZIP_PARAMERROR
inline constexpr int resultBadArchive = -103;    ///< UNZ_BADZIPFILE, ZIP_BADZIPFILE
inline constexpr int resultInternalError = -104; ///< UNZ_INTERNALERROR, ZIP_INTERNALERROR
inline constexpr int resultCrcError = -105;      ///< UNZ_CRCERROR

/// Results of the library's own beyond minizip's (the numbers that later minizips use for them).
enum StageFailure : int {
    /// The entry is encrypted and no password was given.
    resultPasswordRequired = -106,
    /// The password does not open the entry: its check byte does not match.
    resultWrongPassword = -108,
    /// AES or strong encryption, or a compression method that this build cannot read.
    resultUnsupported = -109,
};

/// A stage's result, with a text for people where the layer itself knows why it failed.
struct CStageResult {
    CStageResult() = default;
    CStageResult(int code, std::string why = std::string()) : code(code), why(std::move(why)) {}

    int code = 0;
    /// Why, for the failures that the library detects itself; empty otherwise.
    std::string why;

    bool ok() const noexcept { return code == 0; }
};

/// Gives an entry's bytes as one stage of reading makes them.
class IReadStage {
public:
    virtual ~IReadStage() = default;
    /// Up to `size` bytes into `buffer`: the count, fewer than `size` only at the end (0 there),
    /// or a negative result.
    [[nodiscard]] virtual std::int64_t read(unsigned char* buffer, std::size_t size) = 0;
};

/// Takes an entry's bytes for one stage of writing.
class IWriteStage {
public:
    virtual ~IWriteStage() = default;
    /// 0, or the failure after which the entry cannot be finished correctly.
    [[nodiscard]] virtual int write(const unsigned char* data, std::size_t size) = 0;
    /// Everything has been written: the stage passes on what it still holds.
    [[nodiscard]] virtual int finish() = 0;
};

} // namespace tessim::detail
