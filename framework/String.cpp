#include <framework/String.h>

#include <cstring>

namespace vesk {

namespace {

/// True when the bytes encode a UTF-16 surrogate (ED A0..BF) or a value beyond U+10FFFF
/// (F4 90..BF, or a lead byte F5..FF). wxString::FromUTF8 takes both, which are not UTF-8: the
/// first would turn into a valid pair where wxString holds UTF-16 and into a lone surrogate
/// where it holds UTF-32, and neither writes back. Checked on the bytes, so that every platform
/// refuses the same texts.
bool encodesNonCharacterValue(const char* utf8, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0xED) continue;
        if (lead >= 0xF5) return true;
        const unsigned char next = i + 1 < size ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (lead == 0xED && next >= 0xA0 && next <= 0xBF) return true;
        if (lead == 0xF4 && next >= 0x90 && next <= 0xBF) return true;
    }
    return false;
}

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

    if (encodesNonCharacterValue(utf8, size)) return wxString();
    return wxString::FromUTF8(utf8, size);
}

constexpr bool holdsUTF16 = sizeof(wchar_t) == 2;

bool isLowSurrogate(wchar_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

/// A UTF-16 unit moved so that unit order is code-point order: surrogates (which stand for
/// U+10000 and above) after U+E000..U+FFFF.
unsigned codePointRank(wchar_t unit)
{
    const unsigned u = static_cast<unsigned>(unit);
    if (!holdsUTF16) return u;
    if (u >= 0xE000) return u - 0x800;
    if (u >= 0xD800) return u + 0x2000;
    return u;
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

std::size_t String::length() const noexcept
{
    if (!holdsUTF16) return text.length();
    const wxStringCharType* units = text.wx_str();
    std::size_t characters = 0;
    for (std::size_t i = 0, size = text.length(); i < size; ++i)
        if (!isLowSurrogate(static_cast<wchar_t>(units[i]))) ++characters;
    return characters;
}

int String::compare(const String& a, const String& b) noexcept
{
    const wxStringCharType* x = a.text.wx_str();
    const wxStringCharType* y = b.text.wx_str();
    const std::size_t sizeA = a.text.length();
    const std::size_t sizeB = b.text.length();
    for (std::size_t i = 0; i < sizeA && i < sizeB; ++i) {
        if (x[i] == y[i]) continue;
        return codePointRank(static_cast<wchar_t>(x[i])) < codePointRank(static_cast<wchar_t>(y[i])) ? -1 : 1;
    }
    if (sizeA == sizeB) return 0;
    return sizeA < sizeB ? -1 : 1;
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
