// Entry names and URIs from arbitrary bytes: how the reader cleans a stored name
// (decodeEntryName, entryNameToURI), the comparer that lookups use (compareEntryNames), and CURI
// parsing, printing, normalising and combining.
//
// The input is split at its first zero byte into two names, a and b. Checked beyond "no crash,
// no foreign exception":
// - a cleaned name is never empty and holds no backslash and no colon;
// - a URI prints to text that parses back to the same URI (parsed or built from components);
// - normalising twice gives what normalising once gives;
// - compareEntryNames is 0 for a name and itself, antisymmetric, and 0 exactly when the two
//   names clean to the same path.

#include "FuzzSupport.h"

#include <archive/format/EntryNames_p.h>

#include <framework/String.h>
#include <framework/URI.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using tessim::fuzz::frameworkErrorsOnly;
using vesk::CURI;
using vesk::String;

int sign(int value)
{
    return (value > 0) - (value < 0);
}

/// Printing and parsing again gives the same URI; normalising is idempotent; appending to a
/// base either works or is refused with a framework error.
void checkURI(const CURI& uri)
{
    const String text = uri.toString(true);
    (void)uri.toString(false);
    CURI again;
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { again = CURI(text); }));
    TESSIM_FUZZ_CHECK(again == uri);

    CURI normalized;
    if (!frameworkErrorsOnly([&] { normalized = uri.toNormalized(); })) return;
    CURI twice;
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { twice = normalized.toNormalized(); }));
    TESSIM_FUZZ_CHECK(twice == normalized);

    static const CURI base(String("mem:///fuzz/archive.zip"));
    CURI combined;
    if (frameworkErrorsOnly([&] { combined = base << uri; })) {
        TESSIM_FUZZ_CHECK(combined.getScheme() == base.getScheme());
        TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { again = CURI(combined.toString(true)); }));
        TESSIM_FUZZ_CHECK(again == combined);
    }
}

/// The name cleaned as the reader cleans stored names.
String checkCleaning(const std::string& stored)
{
    String path;
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] {
        const CURI relative = tessim::detail::format::entryNameToURI(tessim::detail::format::decodeEntryName(stored.c_str()));
        TESSIM_FUZZ_CHECK(!relative.isEmpty() && !relative.isAbsolute());
        path = relative.getPath();
        checkURI(relative);
    }));
    TESSIM_FUZZ_CHECK(!path.isEmpty());
    const std::string bytes = path.toUTF8();
    TESSIM_FUZZ_CHECK(bytes.find('\\') == std::string::npos);
    TESSIM_FUZZ_CHECK(bytes.find(':') == std::string::npos);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string a = input.substr(0, split);
    const std::string b = split == std::string::npos ? std::string() : input.substr(split + 1);

    // As text to parse, and as a path to build a URI from.
    const String text = String::fromUTF8(input.data(), input.size());
    CURI parsed;
    if (frameworkErrorsOnly([&] { parsed = CURI(text); })) checkURI(parsed);
    CURI built;
    if (frameworkErrorsOnly([&] {
            built = CURI(String(), String::fromUTF8(a.data(), a.size()), nullptr, nullptr, nullptr, -1,
                         nullptr, nullptr);
        }))
        checkURI(built);

    const String pathA = checkCleaning(a);
    const String pathB = checkCleaning(b);
    // Names end at their first zero byte, as minizip hands them over.
    const int ab = tessim::detail::format::compareEntryNames(a.c_str(), b.c_str());
    const int ba = tessim::detail::format::compareEntryNames(b.c_str(), a.c_str());
    TESSIM_FUZZ_CHECK(tessim::detail::format::compareEntryNames(a.c_str(), a.c_str()) == 0);
    TESSIM_FUZZ_CHECK(sign(ab) == -sign(ba));
    TESSIM_FUZZ_CHECK((ab == 0) == (pathA == pathB));
    return 0;
}
