// HMAC-MD5 and HMAC-SHA1 against RFC 2202 and against Python's hmac module.

#include "FileTestSupport.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/Hmac.h"
#include "platform/statereport/StateReport.h"
#include "tests/foundation/HexText.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::ToHex;

// Checks keyed digests by driving HmacContext through the order it needs: SetHash, SetKey, any
// number of Update calls, then Final. Mac runs that order once on a fresh context and returns the
// digest as hexadecimal text. Three of the tests use it as their yardstick, against published
// digests, against a context that serves several messages, and against Python's output. The other
// two break the order or pass descriptors beyond the limits, and expect a refusal.
std::string Mac(const HashDescriptor* pHash, const std::string& sKey, const std::string& sData, size_t n = 64)
{
    HmacContext Context;
    EXPECT_TRUE(Context.SetHash(pHash));
    EXPECT_TRUE(Context.SetKey(sKey.size(), sKey.data()));
    Context.Update(sData.size(), sData.data());
    uint8_t abOutput[64];
    // The default n of 64 is longer than either digest, and Final must still succeed with it.
    EXPECT_TRUE(Context.Final(n, abOutput));
    // Only bytes that belong to the digest are turned into text. With n at 64, SHA1 gives min(64,
    // 20) = 20 bytes and so 40 digits; with n at 12 it gives 24 digits.
    return ToHex(abOutput, std::min(n, pHash->m_nDigestSize));
}

// The two hashes share the data but not always the key: several cases use a key as long as the
// digest, 16 bytes for MD5 and 20 for SHA1.
struct SRfc2202Case
{
    std::string sMd5Key;
    std::string sSha1Key;
    std::string sData;
    const char* szMd5;
    const char* szSha1;
};

TEST(Hmac, Rfc2202)
{
    // Becomes the bytes 0x01 to 0x19, the key of the fourth case for both hashes.
    std::string sCounting;
    for (int i = 1; i <= 25; ++i)
    {
        sCounting += static_cast<char>(i);
    }
    // The keys of the last two cases have 80 bytes, more than the 64-byte block of both hashes, so
    // HMAC replaces them by their digest first. The shorter keys are padded with zeros to the
    // block.
    const SRfc2202Case aCases[] = {
        {std::string(16, '\x0b'), std::string(20, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(16, '\xaa'), std::string(20, '\xaa'), std::string(50, '\xdd'),
         "56be34521d144c88dbb8c733f0e8b3f6", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {sCounting, sCounting, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(16, '\x0c'), std::string(20, '\x0c'), "Test With Truncation",
         "56461ef2342edc00f9bab995690efd4c", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    int iCase = 1;
    for (const SRfc2202Case& Case : aCases)
    {
        SCOPED_TRACE("case " + std::to_string(iCase++));
        EXPECT_EQ(Mac(&g_Md5HashDescriptor, Case.sMd5Key, Case.sData), Case.szMd5);
        EXPECT_EQ(Mac(&g_Sha1HashDescriptor, Case.sSha1Key, Case.sData), Case.szSha1);
    }
    // Case 5 also gives its MACs cut to 96 bits.
    EXPECT_EQ(Mac(&g_Md5HashDescriptor, std::string(16, '\x0c'), "Test With Truncation", 12),
              "56461ef2342edc00f9bab995");
    // A cut MAC is the start of the full one: 12 bytes are the first 24 digits of the value in the
    // table.
    EXPECT_EQ(Mac(&g_Sha1HashDescriptor, std::string(20, '\x0c'), "Test With Truncation", 12),
              "4c1a03424b55e07fe7f27be1");
}

// Final must bring the context back to its keyed start, so that the next message needs no new
// SetKey. Mac uses a fresh context for the same message, so anything left over from the message
// before would show as a difference.
TEST(Hmac, OneKeyServesConsecutiveMessages)
{
    for (const HashDescriptor* pHash : {&g_Md5HashDescriptor, &g_Sha1HashDescriptor})
    {
        SCOPED_TRACE(pHash->m_szName);
        HmacContext Context;
        ASSERT_TRUE(Context.SetHash(pHash));
        ASSERT_TRUE(Context.SetKey(4, "Jefe"));
        const std::string asMessages[] = {"first message", "", std::string(200, 'z')};
        for (const std::string& sMessage : asMessages)
        {
            // Split across two updates to check that Update appends.
            Context.Update(sMessage.size() / 2, sMessage.data());
            // The second part takes whatever the halving left, so odd lengths lose nothing: 13
            // bytes go in as 6 and then 7.
            Context.Update(sMessage.size() - sMessage.size() / 2, sMessage.data() + sMessage.size() / 2);
            uint8_t abOutput[64];
            ASSERT_TRUE(Context.Final(pHash->m_nDigestSize, abOutput));
            EXPECT_EQ(ToHex(abOutput, pHash->m_nDigestSize), Mac(pHash, "Jefe", sMessage));
        }
    }
}

TEST(Hmac, RefusesUseBeforeHashAndKey)
{
    HmacContext Context;
    uint8_t abOutput[64];
    EXPECT_FALSE(Context.SetKey(4, "Jefe"));
    // Update returns nothing, so its misuse can only show in the Final that follows.
    Context.Update(3, "abc");
    EXPECT_FALSE(Context.Final(16, abOutput));
    ASSERT_TRUE(Context.SetHash(&g_Sha1HashDescriptor));
    EXPECT_FALSE(Context.Final(20, abOutput));
    // A null descriptor is refused and also drops the SHA1 descriptor set before it.
    EXPECT_FALSE(Context.SetHash(nullptr));
    EXPECT_EQ(Context.GetHash(), nullptr);
}

TEST(Hmac, OversizedDescriptorGoesNoFurther)
{
    // A descriptor beyond the limits must not touch the fixed pad buffers.
    // The descriptors outlive the context, which reads its descriptor when it wipes itself.
    HashDescriptor Wide = g_Sha1HashDescriptor;
    Wide.m_nBlockSize = HMAC_MAX_BLOCK_SIZE + 1;
    HashDescriptor Long = g_Sha1HashDescriptor;
    Long.m_nDigestSize = HMAC_MAX_DIGEST_SIZE + 1;
    HmacContext Context;
    // SetHash accepts the oversized descriptor; the limits are enforced in SetKey.
    ASSERT_TRUE(Context.SetHash(&Wide));
    // Only the growth of the count is compared, so earlier reports do not matter.
    int iReports = GetFatalProgramErrorCount();
    EXPECT_FALSE(Context.SetKey(4, "Jefe"));
    EXPECT_EQ(GetFatalProgramErrorCount(), iReports + 1);
    EXPECT_EQ(GetLastFatalReportText().find("invalid allocation") != std::string::npos, true);

    ASSERT_TRUE(Context.SetHash(&Long));
    // At 100 bytes the key exceeds the 64-byte block, so it would have to be hashed down first,
    // which is where an overlong digest would be written.
    const std::string sLongKey(100, 'k');
    EXPECT_FALSE(Context.SetKey(sLongKey.size(), sLongKey.data()));
    EXPECT_EQ(GetFatalProgramErrorCount(), iReports + 2);
}

using test::RunCommand;

TEST(Hmac, MatchesPythonAroundTheBlockSize)
{
    // The fixed seed gives the same keys and data on every run, so a failure can be repeated.
    std::mt19937 Generator(2202);
    auto Random = [&](size_t n)
    {
        std::string s(n, '\0');
        for (char& ch : s)
        {
            ch = static_cast<char>(Generator());
        }
        return s;
    };
    // The lengths sit on both sides of the 64-byte block, where a key changes from padded to
    // hashed, and include the empty key.
    const size_t anKeyLengths[] = {0, 1, 20, 63, 64, 65, 128, 300};
    // 55 bytes are the most that still fit one block with the hash's own padding: 55 + 1 + 8 = 64.
    const size_t anDataLengths[] = {0, 55, 64, 65, 1000};
    std::string sScript = "import hmac,sys\n"
                          "for line in sys.stdin:\n"
                          "  h,k,d=line.split(\",\")\n"
                          "  print(hmac.new(bytes.fromhex(k),bytes.fromhex(d.strip()),h).hexdigest())\n";
    std::string sInput;
    std::vector<std::string> Ours;
    for (size_t nKey : anKeyLengths)
    {
        for (size_t nData : anDataLengths)
        {
            std::string sKey = Random(nKey);
            std::string sData = Random(nData);
            for (const HashDescriptor* pHash : {&g_Md5HashDescriptor, &g_Sha1HashDescriptor})
            {
                // Python takes the hash by this name. An empty key or message leaves an empty
                // field, which split still counts, so each line has three fields.
                sInput += std::string(pHash->m_szName) + "," + ToHex(sKey) + "," + ToHex(sData) + "\n";
                Ours.push_back(Mac(pHash, sKey, sData));
            }
        }
    }
    char szInput[] = "/tmp/tvx-hmac-XXXXXX";
    int hFile = mkstemp(szInput);
    ASSERT_GE(hFile, 0);
    ASSERT_EQ(write(hFile, sInput.data(), sInput.size()), static_cast<ssize_t>(sInput.size()));
    close(hFile);
    // The script stands in single quotes for the shell, so it may contain double quotes but no
    // single ones.
    std::string sOutput = RunCommand("python3 -c '" + sScript + "' < " + szInput);
    unlink(szInput);
    std::string sExpected;
    for (const std::string& sMac : Ours)
    {
        sExpected += sMac + "\n";
    }
    EXPECT_EQ(sOutput, sExpected);
}

} // namespace TVX_FILE_LOCAL
