// AES and triple DES in CBC through the cipher interfaces: the published vectors, the openssl program
// on random keys, IVs and lengths in both directions, and the chaining value between calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/statereport/StateReport.h"
#include "security/3DESCipher.h"
#include "security/3DESEncoderBase.h"
#include "security/AESCipher.h"
#include "security/Des.h"
#include "security/IBlockEncoder.h"
#include "tests/security/OpensslTool.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::FromHex;
using test::ToHex;

// Checks ciphers through IBlockCipher, which makes encoders and decoders, and IBlockEncoder, which
// holds the key and the chaining value. The table below lets the same test body run for each
// suite, and RunCipher does a complete operation with a fresh encoder: create, SetKey, then
// Process. The chaining test keeps its encoders instead, because it looks at the state that one
// Process call leaves for the next. The last tests use the DES key setup and the triple DES
// classes directly.
struct SCipherCase
{
    const char* szName;
    // Passed to "openssl enc" as an option, with a dash put in front.
    const char* szOpensslName;
    std::unique_ptr<IBlockCipher> (*pfnMake)();
};

// The order matters: the published vectors choose their cipher by its index in this table.
// CAESCipher takes the key size in bytes, so 16 means AES-128 and 32 means AES-256.
const SCipherCase s_aCiphers[] = {
    {"AES-128", "aes-128-cbc", [] { return std::unique_ptr<IBlockCipher>(new CAESCipher(16)); }},
    {"AES-256", "aes-256-cbc", [] { return std::unique_ptr<IBlockCipher>(new CAESCipher(32)); }},
    {"3DES", "des-ede3-cbc", [] { return std::unique_ptr<IBlockCipher>(new C3DESCipher()); }},
};

// Callers pass whole blocks, as the output has exactly the size of the input and there is no room
// for padding.
std::vector<uint8_t> RunCipher(const IBlockCipher& Cipher, bool bEncrypt, const std::vector<uint8_t>& Key,
                               const std::vector<uint8_t>& IV, const std::vector<uint8_t>& Input)
{
    std::unique_ptr<IBlockEncoder> Encoder(bEncrypt ? Cipher.CreateEncoder() : Cipher.CreateDecoder());
    // SetKey also sets the IV that starts the chain. As each call makes a new encoder, nothing is
    // carried over from an earlier call.
    Encoder->SetKey(Key.data(), IV.data());
    std::vector<uint8_t> Output(Input.size());
    Encoder->Process(Input.data(), Output.data(), Input.size());
    return Output;
}

TEST(BlockCipher, SizesOfTheThreeSuites)
{
    for (const SCipherCase& Case : s_aCiphers)
    {
        const std::unique_ptr<IBlockCipher> Cipher = Case.pfnMake();
        const bool bDes = std::string(Case.szName) == "3DES";
        EXPECT_EQ(Cipher->GetBlockSize(), bDes ? 8u : 16u) << Case.szName;
        EXPECT_EQ(Cipher->GetIVSize(), bDes ? 8u : 16u) << Case.szName;
        // The 24 bytes of triple DES are three DES keys of 8 bytes each.
        EXPECT_EQ(Cipher->GetKeySize(), bDes ? 24u : std::string(Case.szName) == "AES-128" ? 16u : 32u);
    }
}

TEST(BlockCipher, PublishedVectors)
{
    struct SVector
    {
        // Index into s_aCiphers: 0 is AES-128, 1 is AES-256 and 2 is 3DES.
        int iCipher;
        const char* szKey;
        const char* szIV;
        const char* szPlain;
        const char* szCipher;
    };
    // 32 hex digits are the 16 zero bytes of an AES IV. The vectors keep pointers into this
    // string, so it has to outlive them.
    const std::string sZeroIV(32, '0');
    const char* szSp800Plain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
    // CBC XORs the first plaintext block with the IV before encrypting it. A zero IV changes
    // nothing, so one block shows the bare block function.
    const SVector aVectors[] = {
        // The block function alone (one block, zero IV).
        {0, "000102030405060708090a0b0c0d0e0f", sZeroIV.c_str(), "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {1, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", sZeroIV.c_str(),
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // CBC over four blocks.
        {0, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", szSp800Plain,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", szSp800Plain,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        // Three independent keys, one block at a zero IV.
        {2, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000", "5468652071756663",
         "a826fd8ce53b855f"},
        {2, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000", "6b2062726f776e20",
         "cce21c8112256fe6"},
        {2, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000", "666f78206a756d70",
         "68d5c05dd9b6b900"},
    };
    for (const SVector& Vector : aVectors)
    {
        const std::unique_ptr<IBlockCipher> Cipher = s_aCiphers[Vector.iCipher].pfnMake();
        const std::vector<uint8_t> Key = FromHex(Vector.szKey);
        const std::vector<uint8_t> IV = FromHex(Vector.szIV);
        const std::vector<uint8_t> Plain = FromHex(Vector.szPlain);
        const std::vector<uint8_t> Encrypted = RunCipher(*Cipher, true, Key, IV, Plain);
        // The expected text goes through FromHex and ToHex as well, so both sides have the same
        // notation.
        EXPECT_EQ(ToHex(Encrypted), ToHex(FromHex(Vector.szCipher))) << Vector.szKey;
        // Decrypts what was just computed, with the same key and the original IV, and must return
        // to the plaintext.
        EXPECT_EQ(ToHex(RunCipher(*Cipher, false, Key, IV, Encrypted)), ToHex(Plain)) << Vector.szKey;
    }
}

// Random keys, IVs and lengths up to 64 KiB give openssl's bytes, both ways.
TEST(BlockCipher, SameBytesAsOpenssl)
{
    if (!test::HasProgram("openssl"))
    {
        GTEST_SKIP() << "openssl is not installed";
    }
    test::CTemporaryDirectory Directory;
    const std::string sInput = Directory.Narrow("input");
    const std::string sOutput = Directory.Narrow("output");
    // The fixed seed makes keys, IVs and data the same on each run.
    std::mt19937 Random(20261215);
    for (const SCipherCase& Case : s_aCiphers)
    {
        const std::unique_ptr<IBlockCipher> Cipher = Case.pfnMake();
        const size_t nBlock = Cipher->GetBlockSize();
        // All lengths are whole blocks for both block sizes: 16, 528, 4112 and 65536 bytes for
        // AES, and 8, 264, 4104 and 65536 for triple DES.
        for (size_t nBytes : {nBlock, 33 * nBlock, size_t(4096) + nBlock, size_t(65536)})
        {
            std::vector<uint8_t> Key(Cipher->GetKeySize());
            std::vector<uint8_t> IV(Cipher->GetIVSize());
            std::vector<uint8_t> Data(nBytes);
            for (std::vector<uint8_t>* pBytes : {&Key, &IV, &Data})
            {
                for (uint8_t& b : *pBytes)
                {
                    b = static_cast<uint8_t>(Random());
                }
            }
            // -nopad is needed because openssl would otherwise add padding when encrypting and
            // expect it when decrypting. The key and the IV are given in hex, so no password is
            // involved.
            const std::string sOptions = std::string(" -") + Case.szOpensslName + " -nopad -K " + ToHex(Key) +
                                         " -iv " + ToHex(IV) + " -in " + sInput + " -out " + sOutput;
            // The same random bytes serve as plaintext in one direction and as ciphertext in the
            // other. Decryption is thus compared with openssl directly and not merely as the
            // inverse of our encryption.
            for (bool bEncrypt : {true, false})
            {
                test::WriteWholeFile(sInput, Data);
                // Stops the test if openssl fails; the output file could still hold the result of
                // the previous run.
                ASSERT_TRUE(test::RunOpenssl(std::string("enc") + (bEncrypt ? " -e" : " -d") + sOptions));
                EXPECT_TRUE(RunCipher(*Cipher, bEncrypt, Key, IV, Data) == test::ReadWholeFile(sOutput))
                    << Case.szName << (bEncrypt ? " encrypting " : " decrypting ") << nBytes << " bytes";
            }
        }
    }
}

// One call or several, in place or into another buffer: the same bytes and the same chaining value.
TEST(BlockCipher, ChainingAcrossCallsAndBuffers)
{
    std::mt19937 Random(7);
    for (const SCipherCase& Case : s_aCiphers)
    {
        const std::unique_ptr<IBlockCipher> Cipher = Case.pfnMake();
        const size_t nBlock = Cipher->GetBlockSize();
        std::vector<uint8_t> Key(Cipher->GetKeySize());
        std::vector<uint8_t> IV(Cipher->GetIVSize());
        // 1040 bytes are 65 AES blocks or 130 DES blocks.
        std::vector<uint8_t> Plain(1040);
        for (std::vector<uint8_t>* pBytes : {&Key, &IV, &Plain})
        {
            for (uint8_t& b : *pBytes)
            {
                b = static_cast<uint8_t>(Random());
            }
        }
        // Two encoders start from the same key and IV. One gets 48 bytes at once, the other gets
        // them in three parts, and they must end in the same state.
        std::unique_ptr<IBlockEncoder> Whole(Cipher->CreateEncoder());
        std::unique_ptr<IBlockEncoder> Pieces(Cipher->CreateEncoder());
        Whole->SetKey(Key.data(), IV.data());
        Pieces->SetKey(Key.data(), IV.data());
        std::vector<uint8_t> OneCall(48);
        std::vector<uint8_t> ThreeCalls(48);
        Whole->Process(Plain.data(), OneCall.data(), 48);
        // A step of 16 bytes is one AES block or two DES blocks, so no part ends inside a block.
        for (size_t i = 0; i < 48; i += 16)
        {
            Pieces->Process(Plain.data() + i, ThreeCalls.data() + i, 16);
        }
        EXPECT_EQ(ToHex(OneCall), ToHex(ThreeCalls)) << Case.szName;
        // After encrypting, the chaining value is the last ciphertext block: bytes 32 to 47 for
        // AES, 40 to 47 for triple DES.
        EXPECT_EQ(ToHex(Whole->GetIV(), nBlock), ToHex(OneCall.data() + 48 - nBlock, nBlock)) << Case.szName;
        EXPECT_EQ(ToHex(Pieces->GetIV(), nBlock), ToHex(OneCall.data() + 48 - nBlock, nBlock)) << Case.szName;

        // Restoring a saved chaining value repeats the ciphertext.
        const std::vector<uint8_t> Saved(Whole->GetIV(), Whole->GetIV() + nBlock);
        std::vector<uint8_t> First(64);
        std::vector<uint8_t> Again(64);
        // Goes on from the chaining value left by the first 48 bytes, not from the original IV,
        // and replaces it with its own last block.
        Whole->Process(Plain.data(), First.data(), 64);
        // GetIV points at the encoder's own chaining value, so writing there changes how the next
        // call starts. Without this copy the second run would chain from the end of the first and
        // give other bytes.
        memcpy(Whole->GetIV(), Saved.data(), nBlock);
        Whole->Process(Plain.data(), Again.data(), 64);
        EXPECT_EQ(ToHex(First), ToHex(Again)) << Case.szName;

        // 1,040 bytes decrypted in place and into another buffer.
        const std::vector<uint8_t> Encrypted = RunCipher(*Cipher, true, Key, IV, Plain);
        std::unique_ptr<IBlockEncoder> InPlace(Cipher->CreateDecoder());
        InPlace->SetKey(Key.data(), IV.data());
        std::vector<uint8_t> Buffer = Encrypted;
        // Decrypting a block needs the ciphertext of the block before it, which the output has
        // already overwritten here. The decoder therefore has to keep that ciphertext aside.
        InPlace->Process(Buffer.data(), Buffer.data(), Buffer.size());
        EXPECT_TRUE(Buffer == Plain) << Case.szName;
        EXPECT_TRUE(RunCipher(*Cipher, false, Key, IV, Encrypted) == Plain) << Case.szName;
        // When decrypting, too, the chaining value is the last ciphertext block. It is taken from
        // Encrypted because Buffer now holds plaintext.
        EXPECT_EQ(ToHex(InPlace->GetIV(), nBlock),
                  ToHex(Encrypted.data() + Encrypted.size() - nBlock, nBlock));
    }
}

TEST(BlockCipher, WeakDesKeys)
{
    struct SKey
    {
        const char* szKey;
        // The result expected from DesSetKey, which returns false for a weak key.
        bool bStrong;
    };
    // DES ignores the lowest bit of each key byte, so 00 acts like 01 and 1e like 1f. In the last
    // key 02 differs from 01 in a bit that does count, which is enough to make the key strong.
    const SKey aKeys[] = {
        {"0101010101010101", false},
        {"fefefefefefefefe", false},
        {"1f1f1f1f0e0e0e0e", false},
        {"e0e0e0e0f1f1f1f1", false},
        {"01fe01fe01fe01fe", false},
        {"e0fee0fef1fef1fe", false},
        // The parity bits do not count.
        {"0000000000000000", false},
        {"1e1e1e1e0f0f0f0f", false},
        {"133457799bbcdff1", true},
        {"0101010101010102", true},
    };
    for (const SKey& Key : aKeys)
    {
        SDesKeySchedule Schedule;
        EXPECT_EQ(DesSetKey(&Schedule, FromHex(Key.szKey).data()), Key.bStrong) << Key.szKey;
    }
}

// With three equal parts triple DES is single DES; a weak key is still taken, and with it
// encrypting twice gives the plaintext back.
TEST(BlockCipher, EqualPartsActAsSingleDes)
{
    C3DESCipher Cipher;
    const std::vector<uint8_t> IV(8, 0);
    const std::string sKey = "133457799bbcdff1";
    // Triple DES encrypts, decrypts and encrypts again. With equal parts the first two steps
    // cancel out, which leaves one DES encryption.
    const std::vector<uint8_t> Encrypted =
        RunCipher(Cipher, true, FromHex(sKey + sKey + sKey), IV, FromHex("0123456789abcdef"));
    EXPECT_EQ(ToHex(Encrypted), "85e813540f0ab405");

    const std::string sWeak = "0101010101010101";
    // A weak key gives the same subkey in every round, so encryption is its own inverse.
    const std::vector<uint8_t> WeakKey = FromHex(sWeak + sWeak + sWeak);
    const std::vector<uint8_t> Plain = FromHex("0123456789abcdef");
    const std::vector<uint8_t> Once = RunCipher(Cipher, true, WeakKey, IV, Plain);
    // Without this check a cipher that merely copied its input would pass the next comparison.
    EXPECT_NE(ToHex(Once), ToHex(Plain));
    // The second run starts again from the zero IV in a new encoder. Chaining on from the first
    // run would XOR its ciphertext into the input and the plaintext would not come back.
    EXPECT_EQ(ToHex(RunCipher(Cipher, true, WeakKey, IV, Once)), ToHex(Plain));
}

TEST(BlockCipher, UnknownModeProcessesNothing)
{
    class CUnknownMode : public C3DESEncoderBase
    {
    public:
        // Hands the base class 2, a mode that Process does not accept.
        CUnknownMode()
            : C3DESEncoderBase(2)
        {
        }
    };
    CUnknownMode Encoder;
    const std::vector<uint8_t> Key(24, 0x5A);
    const std::vector<uint8_t> IV(8, 0x11);
    Encoder.SetKey(Key.data(), IV.data());
    const std::vector<uint8_t> Input(32, 0x33);
    // The fill value differs from the input bytes, so a single written or copied byte would show.
    std::vector<uint8_t> Output(32, 0xEE);
    const int iErrors = GetFatalProgramErrorCount();
    Encoder.Process(Input.data(), Output.data(), Input.size());
    // One report for the whole call, although the input has four blocks.
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    EXPECT_EQ(GetLastFatalReportText().find("Invalid encryption option") != std::string::npos, true);
    EXPECT_EQ(Output, std::vector<uint8_t>(32, 0xEE));
    // The chaining value must still be the IV, as no block was processed.
    EXPECT_EQ(ToHex(Encoder.GetIV(), 8), ToHex(IV));
}

} // namespace TVX_FILE_LOCAL
