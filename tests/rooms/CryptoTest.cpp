// The crypto room: secrets that wipe themselves, the traditional PKWARE scheme's two stages, the
// crypto library's primitives and the WinZip AES stages built on them.

#include <archive/crypto/CryptoBackend_p.h>
#include <archive/crypto/PkwareDecrypt_p.h>
#include <archive/crypto/PkwareEncrypt_p.h>
#include <archive/crypto/SecretBytes_p.h>
#include <archive/crypto/WinZipAesDecrypt_p.h>
#include <archive/crypto/WinZipAesEncrypt_p.h>

#include "StageDoubles.h"

#include <framework/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tessim::detail;
using namespace tessim::detail::crypto;

using tessim::test::Bytes;
using CSink = tessim::test::CBytesSink;
using CSource = tessim::test::CBytesSource;

TEST(SecretBytesTest, HoldsTheUTF8BytesAndWipesMemoryForReal)
{
    // The é is one wide character but two UTF-8 bytes, C3 A9, so four characters give the five
    // bytes that the size check below counts on.
    const CSecretBytes secret(vesk::String(L"caf\u00e9"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), secret.size()), "caf\xc3\xa9");
    CSecretBytes copy(secret);
    // Assigning a two-byte secret over the copy would show up in the first one if both shared a
    // buffer.
    copy = CSecretBytes(reinterpret_cast<const unsigned char*>("xy"), 2);
    EXPECT_EQ(secret.size(), 5u) << "a copy is a secret of its own";
    EXPECT_TRUE(CSecretBytes().empty());

    unsigned char memory[16];
    // Filled with a non-zero value first, so the zeros found afterwards can only come from
    // wipeMemory.
    std::fill(std::begin(memory), std::end(memory), 0xAB);
    wipeMemory(memory, sizeof memory);
    EXPECT_TRUE(std::all_of(std::begin(memory), std::end(memory), [](unsigned char b) { return b == 0; }));
}

TEST(PkwareCheckByteTest, IsTheCrcsHighByteOrTheTimesWithADataDescriptor)
{
    // Bit 3 of the flags (0x0008) marks a data descriptor. It is clear in 0x0001, so the byte
    // comes from the CRC: the top byte of A1B2C3D4 is A1.
    EXPECT_EQ(pkwareCheckByte(0x0001, 0xA1B2C3D4, 0x5A5B1234), 0xA1);
    // 0x0009 has bit 3 set, so the CRC is ignored. The time is the low half of the date-and-time
    // value, 0x1234, and its high byte is 0x12.
    EXPECT_EQ(pkwareCheckByte(0x0009, 0xA1B2C3D4, 0x5A5B1234), 0x12);
}

// Encrypts through the held form of the stage: write only collects, and finish sends the header
// and the data together. The streaming form is tested separately below.
Bytes encrypt(const CSecretBytes& password, const Bytes& plain, unsigned char checkByte)
{
    CSink sink;
    CPkwareEncryptStage stage(password, sink);
    stage.setCheckByte(checkByte);
    EXPECT_EQ(stage.write(plain.data(), plain.size()), 0);
    EXPECT_EQ(sink.bytes.size(), 0u) << "nothing reaches the sink before the header is known";
    EXPECT_EQ(stage.finish(), 0);
    return sink.bytes;
}

TEST(PkwareStagesTest, WhatIsEncryptedDecryptsWithThePasswordAndIsRefusedWithoutIt)
{
    const CSecretBytes password(vesk::String("s3cret"));
    const Bytes plain = {'h', 'e', 'l', 'l', 'o', ' ', 'z', 'i', 'p'};
    const Bytes stored = encrypt(password, plain, 0x5C);
    // The scheme adds only its header and pads nothing, so the nine bytes of data stay nine bytes
    // after it.
    ASSERT_EQ(stored.size(), CPkwareCipher::headerSize + plain.size());
    EXPECT_NE(Bytes(stored.begin() + CPkwareCipher::headerSize, stored.end()), plain);

    CSource source(stored);
    CPkwareDecryptStage decrypt(source, password);
    ASSERT_TRUE(decrypt.begin(0x5C).ok());
    // Larger than the nine bytes of data, so one read must return all of them and report the short
    // count.
    Bytes out(64);
    const std::int64_t got = decrypt.read(out.data(), out.size());
    ASSERT_EQ(got, static_cast<std::int64_t>(plain.size()));
    out.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(out, plain);

    // The first source has been read to its end, so the wrong password needs a fresh one to get a
    // header at all.
    CSource again(stored);
    CPkwareDecryptStage wrong(again, CSecretBytes(vesk::String("guess")));
    const CStageResult refused = wrong.begin(0x5C);
    // One wrong password in 256 passes the check byte; this one does not.
    EXPECT_EQ(refused.code, resultWrongPassword);
    EXPECT_EQ(refused.why, "The password is wrong for this entry.");
}

// With the check byte known before the data (the DOS time's, for an entry with a data
// descriptor), the header and each write go to the sink at once, in pieces of any size, and
// decrypt to the data as the held form's do.
TEST(PkwareStagesTest, AStreamedEntryReachesTheSinkAsItIsWrittenAndDecrypts)
{
    const CSecretBytes password(vesk::String("s3cret"));
    Bytes plain(200000);
    // The term i * 7 alone repeats every 256 bytes; adding i / 251 shifts each repeat, so a block
    // that is dropped, doubled or moved changes the data. At i = 256 the value is 1793, stored as
    // 1, where i = 0 gives 0.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + i / 251);
    CSink sink;
    CPkwareEncryptStage stage(password, sink);
    // Takes the place of setCheckByte and has to come before the first write, because the header
    // that carries the check byte goes out ahead of the data.
    stage.streamWithCheckByte(0x7B);
    ASSERT_EQ(stage.write(plain.data(), 150000), 0);
    // Checked between the two writes: a stage that held its data until finish would still have an
    // empty sink here.
    EXPECT_EQ(sink.bytes.size(), CPkwareCipher::headerSize + 150000);
    ASSERT_EQ(stage.write(plain.data() + 150000, plain.size() - 150000), 0);
    ASSERT_EQ(stage.finish(), 0);
    ASSERT_EQ(sink.bytes.size(), CPkwareCipher::headerSize + plain.size());

    CSource source(sink.bytes);
    CPkwareDecryptStage decrypt(source, password);
    ASSERT_TRUE(decrypt.begin(0x7B).ok());
    // The spare byte keeps the last request above zero, so the loop below ends because the stage
    // reports the end of the data and not because it was asked for nothing. It would also catch a
    // stage that returns one byte too many.
    Bytes out(plain.size() + 1);
    std::size_t got = 0;
    // The count starts at 1 only to enter the loop. Each read continues where the last one
    // stopped, and the final count of 0 adds nothing to the total.
    for (std::int64_t count = 1; count > 0; got += static_cast<std::size_t>(count))
        count = decrypt.read(out.data() + got, out.size() - got);
    out.resize(got);
    EXPECT_EQ(out, plain);
}

TEST(PkwareStagesTest, DataShorterThanTheHeaderIsBroken)
{
    // Five bytes cannot fill the header, so begin has to report a broken archive and not a wrong
    // password: there is no check byte to compare.
    CSource source(Bytes(5, 0));
    CPkwareDecryptStage decrypt(source, CSecretBytes(vesk::String("pw")));
    const CStageResult result = decrypt.begin(0);
    EXPECT_EQ(result.code, resultBadArchive);
    EXPECT_EQ(result.why, "The entry is shorter than its encryption header.");
}

// --- The crypto library's primitives and WinZip AES ---

#define TESSIM_REQUIRE_CRYPTO()                                                                    \
    do {                                                                                           \
        if (!haveCryptoLibrary()) GTEST_SKIP() << "this build has no crypto library";              \
    } while (false)

// Turns each pair of digits into one byte, so "0c60" gives 0C 60. The text must be plain hex
// without spaces; a lone last digit is dropped, and empty text gives no bytes.
Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Gives 0, 1, 2 and so on, starting again at 0 after 255. The same bytes serve as AES keys and as
// plain data in the tests below.
Bytes countingBytes(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

Bytes asBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Published known answers: a backend that picks the wrong digest, key size or mode fails them.
TEST(CryptoBackendTest, Pbkdf2HmacSha1GivesTheKnownAnswers)
{
    // GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test
    // body or in SetUp; in a helper it would leave only the helper.
    TESSIM_REQUIRE_CRYPTO();
    struct Case {
        unsigned iterations;
        const char* derived;
    };
    // RFC 6070, password "password", salt "salt", 20 bytes.
    for (const Case& c : {Case{1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
                          Case{2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
                          Case{4096, "4b007901b765489abead49d926f721d065a429c1"}}) {
        // The size of this buffer is what sets the length of the derived key, as the call takes no
        // separate length.
        CSecretBytes out = CSecretBytes::ofSize(20);
        const Bytes salt = asBytes("salt");
        ASSERT_TRUE(pbkdf2HmacSha1(CSecretBytes(vesk::String("password")), salt.data(), salt.size(),
                                   c.iterations, out));
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), fromHex(c.derived)) << c.iterations;
    }
}

TEST(CryptoBackendTest, AesBlocksGiveTheKnownAnswersForEachKeySize)
{
    TESSIM_REQUIRE_CRYPTO();
    // FIPS-197, appendix C: the key 00 01 02 ... of each size, one block.
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        std::size_t keySize;
        const char* cipher;
    };
    for (const Case& c : {Case{16, "69c4e0d86a7b0430d8cdb78070b4c55a"}, Case{24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          Case{32, "8ea2b7ca516745bfeafc49904b496089"}}) {
        CAesBlockCipher cipher;
        const Bytes key = countingBytes(c.keySize);
        ASSERT_TRUE(cipher.setKey(key.data(), key.size()));
        // Two blocks in one call, in place: each is encrypted on its own.
        Bytes blocks = plain;
        // The same plain block twice must give the same cipher block twice. A mode that chains
        // blocks or counts them would make the second half differ.
        blocks.insert(blocks.end(), plain.begin(), plain.end());
        // The last argument counts blocks, not bytes: 2 stands for the 32 bytes in the buffer.
        ASSERT_TRUE(cipher.encryptBlocks(blocks.data(), blocks.data(), 2));
        Bytes expected = fromHex(c.cipher);
        expected.insert(expected.end(), expected.begin(), expected.end());
        EXPECT_EQ(blocks, expected) << c.keySize;
    }
    CAesBlockCipher cipher;
    // AES keys have 16, 24 or 32 bytes, so 20 must be refused. The cipher then still has no key,
    // which the encryption attempt below relies on.
    const Bytes odd = countingBytes(20);
    EXPECT_FALSE(cipher.setKey(odd.data(), odd.size()));
    Bytes block(16);
    EXPECT_FALSE(cipher.encryptBlocks(block.data(), block.data(), 1)) << "no key, no encryption";
}

TEST(CryptoBackendTest, HmacSha1GivesTheKnownAnswersInPieces)
{
    TESSIM_REQUIRE_CRYPTO();
    struct Case {
        Bytes key;
        std::string data;
        const char* code;
    };
    // RFC 2202, cases 1 and 2.
    for (const Case& c : {Case{Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
                          Case{asBytes("Jefe"), "what do ya want for nothing?",
                               "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"}}) {
        CHmacSha1 hmac;
        // Started twice: the second start forgets the first.
        ASSERT_TRUE(hmac.start(c.key.data(), c.key.size()));
        // If these five bytes were still in the digest after the second start, the code would not
        // match the known answer.
        ASSERT_TRUE(hmac.update(reinterpret_cast<const unsigned char*>("noise"), 5));
        ASSERT_TRUE(hmac.start(c.key.data(), c.key.size()));
        const Bytes data = asBytes(c.data);
        // Splits the text after three bytes, "Hi " and "There" in the first case, so the state has
        // to carry over from one update to the next. Every text here must have at least three
        // bytes.
        ASSERT_TRUE(hmac.update(data.data(), 3));
        ASSERT_TRUE(hmac.update(data.data() + 3, data.size() - 3));
        unsigned char code[CHmacSha1::codeSize];
        ASSERT_TRUE(hmac.finish(code));
        EXPECT_EQ(Bytes(std::begin(code), std::end(code)), fromHex(c.code)) << c.data;
    }
}

TEST(CryptoBackendTest, RandomBytesDifferFromCallToCall)
{
    TESSIM_REQUIRE_CRYPTO();
    // With 32 random bytes each, two equal buffers are as good as impossible, so a match means
    // that the generator repeats itself or leaves the buffers alone.
    Bytes a(32), b(32);
    ASSERT_TRUE(randomBytes(a.data(), a.size()));
    ASSERT_TRUE(randomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
}

/// An entry's stored bytes as the AES encrypt stage writes them.
Bytes aesEncrypt(const CSecretBytes& password, unsigned strength, const Bytes& plain, std::size_t piece)
{
    CSink sink;
    CAesEncryptStage stage(sink);
    // The password and strength must be set before the first write, since the keys that encrypt
    // and authenticate the data come from them.
    EXPECT_EQ(stage.begin(password, strength), 0);
    for (std::size_t at = 0; at < plain.size(); at += piece)
        EXPECT_EQ(stage.write(plain.data() + at, std::min(piece, plain.size() - at)), 0);
    EXPECT_EQ(stage.finish(), 0);
    EXPECT_EQ(sink.finished, 1);
    return sink.bytes;
}

// Keeps the two verdicts apart: begun tells whether the password was accepted, authentic whether
// the stored bytes are unaltered. When begun has failed, data stays empty and authentic was never
// asked for, so tests look at begun first.
struct AesDecrypted {
    CStageResult begun;
    Bytes data;
    CStageResult authentic;
};

AesDecrypted aesDecrypt(const CSecretBytes& password, unsigned strength, const Bytes& stored, std::size_t piece)
{
    AesDecrypted result;
    CSource source(stored);
    // The stage is told the size of everything stored, salt, verifier and code included, because
    // the code has no marker of its own and is found by counting to the end.
    CAesDecryptStage stage(source, strength, stored.size());
    result.begun = stage.begin(password);
    if (!result.begun.ok()) return result;
    Bytes buffer(piece);
    for (;;) {
        const std::int64_t got = stage.read(buffer.data(), buffer.size());
        // A negative count fails the test here and then also ends the loop below, so a broken
        // stage cannot keep it running.
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + got);
    }
    result.authentic = stage.authenticate();
    return result;
}

class AesStagesTest : public ::testing::TestWithParam<unsigned> {
protected:
    // A skip in SetUp keeps the test body from running, so the tests of this class need no check
    // of their own.
    void SetUp() override { TESSIM_REQUIRE_CRYPTO(); }
    const CSecretBytes password{vesk::String("s3cret")};
};

TEST_P(AesStagesTest, WhatIsEncryptedDecryptsAndAuthenticates)
{
    const unsigned strength = GetParam();
    // More than the counter's first byte counts (256 blocks), in pieces that split blocks.
    const Bytes plain = countingBytes(16 * 300 + 7);
    // 1000 bytes are 62 blocks and 8 bytes, so the second write starts in the middle of a block
    // and must go on with the rest of the key stream.
    const Bytes stored = aesEncrypt(password, strength, plain, 1000);
    // The overhead is the salt, the two-byte verifier and the ten-byte code. At strength 3 the
    // salt has 16 bytes, so 4807 bytes of data are stored as 4835.
    ASSERT_EQ(stored.size(), plain.size() + aesOverhead(strength));
    EXPECT_EQ(std::search(stored.begin(), stored.end(), plain.begin() + 100, plain.begin() + 132), stored.end())
        << "the data is stored encrypted";
    EXPECT_NE(aesEncrypt(password, strength, plain, 1000), stored) << "every entry has a salt of its own";

    // Read in 333s though written in 1000s: the size of the pieces must leave no trace in the
    // stored bytes.
    const AesDecrypted read = aesDecrypt(password, strength, stored, 333);
    ASSERT_TRUE(read.begun.ok()) << read.begun.why;
    EXPECT_EQ(read.data, plain);
    EXPECT_TRUE(read.authentic.ok()) << read.authentic.why;
}

TEST_P(AesStagesTest, AWrongPasswordIsRefusedAtTheVerifier)
{
    const unsigned strength = GetParam();
    const Bytes stored = aesEncrypt(password, strength, countingBytes(100), 100);
    // The password differs only by a space at its end, so a reader that trimmed it would wrongly
    // accept it.
    const AesDecrypted read = aesDecrypt(CSecretBytes(vesk::String("s3cret ")), strength, stored, 64);
    // One wrong password in 65 536 passes the verifier; this one does not.
    EXPECT_EQ(read.begun.code, resultWrongPassword);
    EXPECT_EQ(read.begun.why, "The password is wrong for this entry.");
}

TEST_P(AesStagesTest, AlteredBytesFailTheAuthenticationCode)
{
    const unsigned strength = GetParam();
    const Bytes stored = aesEncrypt(password, strength, countingBytes(1000), 1000);
    // The stored order is salt, verifier, data, code. At strength 1 the data starts at 8 + 2 = 10
    // and the whole has 1020 bytes, so the cases below alter bytes 10, 1009 and 1019.
    const std::size_t dataStart = aesSaltSize(strength) + aesVerifierSize;
    struct Case {
        const char* what;
        std::size_t at;
    };
    for (const Case& c : {Case{"first data byte", dataStart}, Case{"last data byte", stored.size() - aesCodeSize - 1},
                          Case{"code byte", stored.size() - 1}}) {
        Bytes altered = stored;
        altered[c.at] ^= 0x01;
        const AesDecrypted read = aesDecrypt(password, strength, altered, 4096);
        // The salt and verifier are untouched in each case, so the password must still be
        // accepted; only the code at the end can tell that something changed.
        ASSERT_TRUE(read.begun.ok()) << c.what;
        EXPECT_EQ(read.authentic.code, resultCrcError) << c.what;
        EXPECT_EQ(read.authentic.why, aesCodeMismatchText) << c.what;
    }
}

TEST_P(AesStagesTest, DataThatTheReaderLeavesIsStillAuthenticated)
{
    const unsigned strength = GetParam();
    Bytes stored = aesEncrypt(password, strength, countingBytes(5000), 5000);
    // Alters the last data byte, far beyond the 100 bytes read below. The change is noticed only
    // if authenticate itself runs through the 4900 bytes that the reader left.
    stored[stored.size() - aesCodeSize - 1] ^= 0x80;
    CSource source(stored);
    CAesDecryptStage stage(source, strength, stored.size());
    ASSERT_TRUE(stage.begin(password).ok());
    Bytes some(100);
    ASSERT_EQ(stage.read(some.data(), some.size()), 100);
    EXPECT_EQ(stage.authenticate().code, resultCrcError);
}

TEST_P(AesStagesTest, StoredBytesThatEndEarlyAreBroken)
{
    const unsigned strength = GetParam();
    const Bytes stored = aesEncrypt(password, strength, countingBytes(50), 50);
    // The archive states more bytes than the source gives: the code is missing.
    CSource source(stored);
    // Stating 20 bytes too many moves the expected data end from 50 to 70. The source has only 60
    // bytes after the verifier, the real code among them, so it runs out before any code is
    // reached.
    CAesDecryptStage stage(source, strength, stored.size() + 20);
    ASSERT_TRUE(stage.begin(password).ok());
    Bytes buffer(200);
    // Reads until the stage gives no more, whether by a plain end or an error; the verdict is left
    // to authenticate.
    while (stage.read(buffer.data(), buffer.size()) > 0) {
    }
    const CStageResult result = stage.authenticate();
    EXPECT_EQ(result.code, resultBadArchive);
    EXPECT_EQ(result.why, "The entry's AES data ends before its authentication code.");

    // Five bytes are less than even the shortest salt, which has 8, so the entry fails before a
    // password can be judged.
    CSource shorter(Bytes(stored.begin(), stored.begin() + 5));
    // The stated size is the full one, so it is the source running dry that begin has to notice,
    // not a size that is too small.
    CAesDecryptStage opening(shorter, strength, stored.size());
    EXPECT_EQ(opening.begin(password).code, resultBadArchive);
}

INSTANTIATE_TEST_SUITE_P(Strengths, AesStagesTest, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             // Names each case by its key bits: strengths 1, 2 and 3 give AES128,
                             // AES192 and AES256.
                             return "AES" + std::to_string(64 + 64 * info.param);
                         });

} // namespace
