#include <tools/ToolError.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessim::tool {

void throwSystemError(const std::string& what, int errorNumber)
{
    throw CToolError(what + ": " + std::strerror(errorNumber));
}

std::string describe(const std::exception& error)
{
    return printable(error.what());
}

namespace {

/// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there starts none.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4
                               : lead >= 0xE0               ? 3
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                                                             : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

} // namespace

std::string printable(std::string text)
{
    // Most names are printable ASCII throughout, and a listing asks for every one of them.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
    if (std::all_of(text.begin(), text.end(), plain)) return text;
    std::string result;
    result.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                result += escape;
            } else {
                result += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            // Not UTF-8: shown as the byte it is.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            result += escape;
            ++i;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F: C1 controls, which some terminals obey like escape sequences.
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            result += escape;
            i += 2;
        } else {
            result.append(text, i, length);
            i += length;
        }
    }
    return result;
}

std::string quoted(const std::string& text)
{
    return "'" + printable(text) + "'";
}

vesk::String toFrameworkText(const std::string& bytes, const char* whatItIs)
{
    if (bytes.find('\0') != std::string::npos)
        throw CToolError(std::string(whatItIs) + " " + quoted(bytes) + " contains a zero byte");
    vesk::String text(bytes);
    // The framework decodes invalid UTF-8 as the empty string.
    if (text.isEmpty() && !bytes.empty())
        throw CToolError(std::string(whatItIs) + " " + quoted(bytes) + " is not valid UTF-8");
    return text;
}

} // namespace tessim::tool
