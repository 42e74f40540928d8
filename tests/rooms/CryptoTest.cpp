// The crypto room: secrets that wipe themselves and the traditional PKWARE scheme's two stages.

#include <archive/crypto/PkwareDecrypt_p.h>
#include <archive/crypto/PkwareEncrypt_p.h>
#include <archive/crypto/SecretBytes_p.h>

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
    const CSecretBytes secret(vesk::String(L"caf\u00e9"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), secret.size()), "caf\xc3\xa9");
    CSecretBytes copy(secret);
    copy = CSecretBytes(reinterpret_cast<const unsigned char*>("xy"), 2);
    EXPECT_EQ(secret.size(), 5u) << "a copy is a secret of its own";
    EXPECT_TRUE(CSecretBytes().empty());

    unsigned char memory[16];
    std::fill(std::begin(memory), std::end(memory), 0xAB);
    wipeMemory(memory, sizeof memory);
    EXPECT_TRUE(std::all_of(std::begin(memory), std::end(memory), [](unsigned char b) { return b == 0; }));
}

TEST(PkwareCheckByteTest, IsTheCrcsHighByteOrTheTimesWithADataDescriptor)
{
    EXPECT_EQ(pkwareCheckByte(0x0001, 0xA1B2C3D4, 0x5A5B1234), 0xA1);
    EXPECT_EQ(pkwareCheckByte(0x0009, 0xA1B2C3D4, 0x5A5B1234), 0x12);
}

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
    ASSERT_EQ(stored.size(), CPkwareCipher::headerSize + plain.size());
    EXPECT_NE(Bytes(stored.begin() + CPkwareCipher::headerSize, stored.end()), plain);

    CSource source(stored);
    CPkwareDecryptStage decrypt(source, password);
    ASSERT_TRUE(decrypt.begin(0x5C).ok());
    Bytes out(64);
    const std::int64_t got = decrypt.read(out.data(), out.size());
    ASSERT_EQ(got, static_cast<std::int64_t>(plain.size()));
    out.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(out, plain);

    CSource again(stored);
    CPkwareDecryptStage wrong(again, CSecretBytes(vesk::String("guess")));
    const CStageResult refused = wrong.begin(0x5C);
    // One wrong password in 256 passes the check byte; this one does not.
    EXPECT_EQ(refused.code, resultWrongPassword);
    EXPECT_EQ(refused.why, "The password is wrong for this entry.");
}

TEST(PkwareStagesTest, DataShorterThanTheHeaderIsBroken)
{
    CSource source(Bytes(5, 0));
    CPkwareDecryptStage decrypt(source, CSecretBytes(vesk::String("pw")));
    const CStageResult result = decrypt.begin(0);
    EXPECT_EQ(result.code, resultBadArchive);
    EXPECT_EQ(result.why, "The entry is shorter than its encryption header.");
}

} // namespace
