#pragma once

#include <framework/Export.h>

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace vesk {

/// The framework's text type, a thin value wrapper around wxString.
///
/// Narrow text is always UTF-8: construction from `const char*` never consults the C locale, and
/// `toUTF8()` gives the bytes back.
class VESK_API String {
public:
    /// The empty text.
    String() = default;
    /// Decodes UTF-8; text that is not valid UTF-8 gives an empty String, as wxString::FromUTF8
    /// does (encoded surrogates and values beyond U+10FFFF count as invalid). A null pointer
    /// gives the empty text.
    String(const char* utf8);
    /// Decodes UTF-8 as the `const char*` constructor does; zero bytes inside are kept.
    String(const std::string& utf8);
    /// Wide text as wxString takes it; a null pointer gives the empty text.
    String(const wchar_t* text);
    /// The text of `text`, unchanged.
    String(const wxString& text);

    /// Decodes `size` bytes of UTF-8 (which may hold zero bytes).
    static String fromUTF8(const char* utf8, std::size_t size);

    /// True for the text of no characters.
    bool isEmpty() const noexcept { return text.empty(); }
    /// The number of characters (code points), the same on every platform: where wxString holds
    /// UTF-16 (Windows) a character beyond U+FFFF is one, not its two surrogates.
    std::size_t length() const noexcept;
    /// The text without leading and trailing white space.
    String trim() const;
    /// The text as UTF-8 bytes.
    std::string toUTF8() const;

    /// The underlying wxString.
    const wxString& wx() const noexcept { return text; }
    /// The underlying wxString, to change in place.
    wxString& wx() noexcept { return text; }

    /// True when both have the same characters.
    friend bool operator==(const String& a, const String& b) { return a.text == b.text; }
    friend bool operator!=(const String& a, const String& b) { return a.text != b.text; }
    /// Orders by code points, as UTF-8 bytes and UTF-32 order, on every platform.
    friend bool operator<(const String& a, const String& b) { return compare(a, b) < 0; }
    /// Negative, 0 or positive as `a` comes before, equals or comes after `b` in code-point order.
    static int compare(const String& a, const String& b) noexcept;
    /// Appends `other`.
    String& operator+=(const String& other) { text += other.text; return *this; }
    friend String operator+(String a, const String& b) { a += b; return a; }

private:
    wxString text;
};

/// `value` in signed decimal, as wxString::Format("%d") writes it.
VESK_API String intToString(int value);

} // namespace vesk
