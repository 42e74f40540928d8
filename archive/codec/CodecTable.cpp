#include "CodecTable_p.h"

#include <algorithm>
#include <vector>

// The rows that this build has: CodecRows.inc is written by CMake, one TESSIM_CODEC_ROW(name)
// line per codec file it compiles, where the file defines `CCodecRow name()`.
#define TESSIM_CODEC_ROW(name) CCodecRow name();
namespace tessim::detail::codec {
#include <archive/codec/CodecRows.inc>
}
#undef TESSIM_CODEC_ROW

namespace tessim::detail::codec {

namespace {

const std::vector<CCodecRow>& rows()
{
#define TESSIM_CODEC_ROW(name) name(),
    static const std::vector<CCodecRow> all = {
#include <archive/codec/CodecRows.inc>
    };
#undef TESSIM_CODEC_ROW
    return all;
}

const CCodecRow* decoderRow(std::uint32_t method) noexcept
{
    for (const CCodecRow& row : rows())
        if (row.method == method && row.makeDecoder != nullptr) return &row;
    return nullptr;
}

/// The first row that writes the method with these settings: the rows of faster engines come
/// first in the list, and each takes only the settings that it serves.
const CCodecRow* encoderRow(std::uint32_t method, const CEncoderSettings& settings) noexcept
{
    for (const CCodecRow& row : rows())
        if (row.method == method && row.makeEncoder != nullptr
            && (row.encodes == nullptr || row.encodes(settings)))
            return &row;
    return nullptr;
}


/// The names of the methods that people meet in archives, so that one that this build cannot
/// read is named too: the ones no codec here serves, and those whose library a build may lack.
const char* knownMethodName(std::uint32_t method) noexcept
{
    switch (method) {
    case 1: return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5: return "Reduce";
    case 6: return "Implode";
    case 9: return "Deflate64";
    case 10: return "PKWARE DCL Implode";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 93: return "zstd";
    case 95: return "xz";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return nullptr;
    }
}

} // namespace

bool canDecode(std::uint32_t method) noexcept
{
    return decoderRow(method) != nullptr;
}

std::unique_ptr<CCodec> makeDecoder(std::uint32_t method)
{
    const CCodecRow* row = decoderRow(method);
    return row == nullptr ? nullptr : row->makeDecoder();
}

bool canEncode(std::uint32_t method) noexcept
{
    // Some row of the method writes it: the last of a method's rows takes every setting.
    for (const CCodecRow& row : rows())
        if (row.method == method && row.makeEncoder != nullptr) return true;
    return false;
}

std::unique_ptr<CCodec> makeEncoder(std::uint32_t method, const CEncoderSettings& settings)
{
    const CCodecRow* row = encoderRow(method, settings);
    return row == nullptr ? nullptr : row->makeEncoder(settings);
}

bool minizipEncodesAlike(std::uint32_t method, const CEncoderSettings& settings) noexcept
{
    const CCodecRow* row = encoderRow(method, settings);
    return row != nullptr && row->sameAsMinizip;
}

std::string decoderEngine(std::uint32_t method)
{
    const CCodecRow* row = decoderRow(method);
    return row == nullptr ? std::string() : std::string(row->engine);
}

std::string encoderEngine(std::uint32_t method, const CEncoderSettings& settings)
{
    const CCodecRow* row = encoderRow(method, settings);
    return row == nullptr ? std::string() : std::string(row->engine);
}

std::uint32_t encodedFlags(std::uint32_t method) noexcept
{
    // Every encoder row of a method writes the same stream format, whichever engine it is.
    for (const CCodecRow& row : rows())
        if (row.method == method && row.makeEncoder != nullptr) return row.encodedFlags;
    return 0;
}

std::string unsupportedMethodText(std::uint32_t method)
{
    std::vector<const CCodecRow*> readable;
    for (const CCodecRow& row : rows())
        if (row.makeDecoder != nullptr) readable.push_back(&row);
    std::stable_sort(readable.begin(), readable.end(),
                     [](const CCodecRow* a, const CCodecRow* b) { return a->method < b->method; });
    std::string known;
    for (std::size_t i = 0; i < readable.size(); ++i) {
        if (i != 0) known += i + 1 == readable.size() ? " and " : ", ";
        known += std::string(readable[i]->name) + " (" + std::to_string(readable[i]->method) + ")";
    }
    const char* name = knownMethodName(method);
    const std::string named = name == nullptr ? std::string() : std::string(" (") + name + ")";
    return "The entry's compression method " + std::to_string(method) + named + " is not supported; only "
        + known + (readable.size() == 1 ? " is." : " are.");
}

} // namespace tessim::detail::codec
