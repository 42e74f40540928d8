#include <framework/String.h>

#include <cstring>

namespace vesk {

namespace {

/// wxString::FromUTF8 also takes encoded UTF-16 surrogates and values beyond U+10FFFF, which are
/// not UTF-8 and which ToUTF8 then cannot write back (the text would be lost on the way out).
/// Such input is refused like any other invalid UTF-8.
wxString decodeUTF8(const char* utf8, std::size_t size)
{
    // Most texts (entry names, URIs) are ASCII, which wxWidgets' converter handles at many
    // times the cost of widening each byte.
    std::size_t ascii = 0;
    while (ascii < size && static_cast<unsigned char>(utf8[ascii]) < 0x80) ++ascii;
    if (ascii == size) {
        if (size == 0) return wxString();
        std::wstring wide(size, L'\0');
        for (std::size_t i = 0; i < size; ++i) wide[i] = static_cast<wchar_t>(utf8[i]);
        return wxString(wide);
    }

    wxString decoded = wxString::FromUTF8(utf8, size);
    if constexpr (sizeof(wchar_t) >= 4) {
        for (wxString::const_iterator it = decoded.begin(); it != decoded.end(); ++it) {
            const wxUniChar::value_type c = (*it).GetValue();
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return wxString();
        }
    } else {
        // UTF-16 text holds surrogates in pairs; a lone one came from an encoded surrogate.
        const std::wstring units = decoded.ToStdWstring();
        for (std::size_t i = 0; i < units.size(); ++i) {
            const unsigned c = static_cast<unsigned>(units[i]);
            if (c >= 0xDC00 && c <= 0xDFFF) return wxString();
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 == units.size()) return wxString();
                const unsigned next = static_cast<unsigned>(units[i + 1]);
                if (next < 0xDC00 || next > 0xDFFF) return wxString();
                ++i;
            }
        }
    }
    return decoded;
}

} // namespace

String::String(const char* utf8) : text(utf8 ? decodeUTF8(utf8, std::strlen(utf8)) : wxString())
{
}

String::String(const std::string& utf8) : text(decodeUTF8(utf8.data(), utf8.size()))
{
}

String::String(const wchar_t* wide) : text(wide ? wxString(wide) : wxString())
{
}

String::String(const wxString& wide) : text(wide)
{
}

String String::fromUTF8(const char* utf8, std::size_t size)
{
    if (utf8 == nullptr || size == 0) return String();
    return String(decodeUTF8(utf8, size));
}

String String::trim() const
{
    wxString copy(text);
    copy.Trim(true);
    copy.Trim(false);
    return String(copy);
}

std::string String::toUTF8() const
{
    if (text.empty()) return std::string();
    std::string narrow;
    narrow.reserve(text.length());
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar::value_type c = (*it).GetValue();
        if (c >= 0x80) {
            narrow.clear();
            break;
        }
        narrow += static_cast<char>(c);
    }
    if (narrow.size() == text.length()) return narrow;
    const wxScopedCharBuffer bytes = text.ToUTF8();
    return std::string(bytes.data(), bytes.length());
}

String intToString(int value)
{
    return String(wxString::Format(L"%d", value));
}

} // namespace vesk
