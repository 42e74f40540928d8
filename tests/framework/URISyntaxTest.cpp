// The grammar that CURI checks by itself, through the public parser: what RFC 3986 takes and
// where it stops, beyond the cases of URITest.cpp.

#include <framework/Errors.h>
#include <framework/URI.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::CInvalidArgError;
using vesk::CURI;
using vesk::String;

TEST(URISyntaxTest, WellFormedReferencesParse)
{
    const struct {
        const char* text;
        const char* host; ///< nullptr when the reference has no authority
    } cases[] = {
        {"http://[2001:db8::7]/", "[2001:db8::7]"},
        {"http://[::]/", "[::]"},
        {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
        {"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7::]"},
        {"http://[::ffff:192.0.2.1]/", "[::ffff:192.0.2.1]"},
        {"http://[v7.a:b]/", "[v7.a:b]"},
        {"http://192.0.2.1:8/", "192.0.2.1"},
        {"http://u:p:q@h/", "h"},
        {"s+.-1:x", nullptr},
        {"mailto:a@b", nullptr},
        {"a/b:c@d!$&'()*+,;=", nullptr},
        {"?q/?:@#f/?:@", nullptr},
        {"file:", nullptr},
        {"x:/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CURI uri{String(c.text)};
        EXPECT_EQ(c.text, uri.toString(false).toUTF8());
        if (c.host) {
            ASSERT_TRUE(uri.getHost());
            EXPECT_EQ(c.host, uri.getHost()->toUTF8());
        } else {
            EXPECT_FALSE(uri.getHost());
        }
    }
}

TEST(URISyntaxTest, MalformedReferencesNameWhereTheyBreak)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        // IP literals: IPv6 groups, elisions, IPv4 tails and IPvFuture checked in full.
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid character '1' at offset 8"},
        {"http://[1::2::3]/", "invalid character '1' at offset 8"},
        {"http://[12345::]/", "invalid character '1' at offset 8"},
        {"http://[:1]/", "invalid character ':' at offset 8"},
        {"http://[1:]/", "invalid character '1' at offset 8"},
        {"http://[::1.2.3.256]/", "invalid character ':' at offset 8"},
        {"http://[::01.2.3.4]/", "invalid character ':' at offset 8"},
        {"http://[v.x]/", "invalid character 'v' at offset 8"},
        {"http://[::1/x]/", "invalid character '/' at offset 11"},
        {"http://[::1]x/", "invalid character 'x' at offset 12"},
        // The authority: a port is digits only, user information holds no "[" and no "@".
        {"http://h:8x/", "invalid character 'x' at offset 10"},
        {"http://a[b@h/", "invalid character '[' at offset 8"},
        {"http://a@b@h/", "invalid character '@' at offset 10"},
        {"http://h^/", "invalid character '^' at offset 8"},
        // A relative reference's first segment holds no ":"; later segments may.
        {"1a:b", "invalid character ':' at offset 2"},
        {"a/b[c", "invalid character '[' at offset 3"},
        {"x:a b", "invalid character ' ' (space) at offset 3"},
        {"x:?a#b#", "invalid character '#' at offset 6"},
        {"x:%4", "invalid percent-encoding at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            CURI uri{String(c.text)};
            ADD_FAILURE() << "parsed as " << uri.toString(true).toUTF8();
        } catch (const CInvalidArgError& e) {
            EXPECT_EQ(std::string("malformed URI: ") + c.message, e.getMessage().toUTF8());
        }
    }
}

TEST(URISyntaxTest, BareIPv6HostsGetTheirBrackets)
{
    const struct {
        const char* host;
        const char* text;
    } cases[] = {
        {"::1", "http://[::1]/"},
        {"fe80::1:2", "http://[fe80::1:2]/"},
        // Not an IPv6 address: a registered name whose ":" is encoded.
        {"a:b:c", "http://a%3Ab%3Ac/"},
        {"1::2::3", "http://1%3A%3A2%3A%3A3/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const String host(c.host);
        const CURI uri(String("http"), String("/"), nullptr, nullptr, host, -1, nullptr, nullptr);
        EXPECT_EQ(c.text, uri.toString(true).toUTF8());
    }
}

} // namespace
