// The DER reader: what it refuses and what it takes, one table per operation, the depth limit, and
// the RSA key structures built byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/DerReader.h"
#include "security/RsaKeys.h"
#include "tests/security/DerWriter.h"
#include "tests/security/MpTestSupport.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::CBytes;
using test::DerElement;
using test::DerInteger;
using test::DerPositive;
using test::DerSequence;
using test::FromHex;
using test::MpHex;

// Feeds hand-built DER bytes to the reader and to the RSA key parsers and checks what each call
// returns. DerInit reads the first element header of a level, DerNext goes on to the following
// element and DerEnter goes down into a constructed one; each returns the kind of element found,
// the end of the level or an error. The key parsers take a reader that already stands on the outer
// sequence. A reader points into the caller's bytes, so the byte vectors have to outlive it.
CBytes Concatenate(CBytes Bytes, const CBytes& More)
{
    Bytes.insert(Bytes.end(), More.begin(), More.end());
    return Bytes;
}

TEST(DerReader, ElementHeaders)
{
    struct SCase
    {
        const char* szName;
        CBytes Bytes;
        int iResult;
        // Compared only when an element was read; the rows for an end or an error just hold 0.
        uint32_t uiLength;
    };
    // In the long form the first length byte is 0x80 plus the number of length bytes: 81 80 is
    // 128, the smallest length that needs it, and 82 01 00 is 256. Thus 81 7f is refused, since
    // 127 fits the short form. The length ff ff ff ff is there because adding it to a 32-bit
    // position would wrap round.
    const SCase aCases[] = {
        {"short form", FromHex("04 03 aa bb cc"), DER_PRIMITIVE, 3},
        {"constructed", FromHex("30 00"), DER_CONSTRUCTED, 0},
        {"long form", Concatenate(FromHex("04 81 80"), CBytes(128, 1)), DER_PRIMITIVE, 128},
        {"two length bytes", Concatenate(FromHex("04 82 01 00"), CBytes(256, 1)), DER_PRIMITIVE, 256},
        {"empty level", CBytes{}, DER_END, 0},
        {"long form not the shortest", Concatenate(FromHex("04 81 7f"), CBytes(127, 1)), DER_ERROR, 0},
        {"leading zero length byte", Concatenate(FromHex("04 82 00 80"), CBytes(128, 1)), DER_ERROR, 0},
        {"indefinite length", FromHex("30 80 00 00"), DER_ERROR, 0},
        {"five length bytes", FromHex("04 85 01 00 00 00 00"), DER_ERROR, 0},
        {"length bytes past the level", FromHex("04 84 01 00"), DER_ERROR, 0},
        {"content past the level", FromHex("04 05 01 02 03"), DER_ERROR, 0},
        {"four-byte length past the level", FromHex("04 84 ff ff ff ff 00"), DER_ERROR, 0},
        {"high tag number", FromHex("1f 01 00"), DER_ERROR, 0},
        {"identifier alone", FromHex("02"), DER_ERROR, 0},
    };
    for (const SCase& Case : aCases)
    {
        DerReader Reader;
        EXPECT_EQ(DerInit(&Reader, static_cast<uint32_t>(Case.Bytes.size()), Case.Bytes.data()), Case.iResult)
            << Case.szName;
        if (Case.iResult == DER_PRIMITIVE || Case.iResult == DER_CONSTRUCTED)
        {
            EXPECT_EQ(Reader.m_uiLength, Case.uiLength) << Case.szName;
            // The content must end exactly where the input ends, which shows that the header was
            // measured correctly as well as the length.
            EXPECT_EQ(Reader.m_pContent + Reader.m_uiLength, Case.Bytes.data() + Case.Bytes.size())
                << Case.szName;
            EXPECT_EQ(DerNext(&Reader), DER_END) << Case.szName;
        }
    }
}

TEST(DerReader, EnterOnlyTheLastElement)
{
    DerReader Reader;
    // A sequence of six content bytes holding the integers 5 and 7, with nothing behind it.
    const CBytes Alone = FromHex("30 06 02 01 05 02 01 07");
    ASSERT_EQ(DerInit(&Reader, uint32_t(Alone.size()), Alone.data()), DER_CONSTRUCTED);
    EXPECT_EQ(Reader.m_iTag, DER_TAG_SEQUENCE);
    ASSERT_EQ(DerEnter(&Reader), DER_PRIMITIVE);
    EXPECT_EQ(Reader.m_iTag, DER_TAG_INTEGER);
    uint32_t uiValue = 0;
    // Reading the value does not move the reader: the DerNext below still goes from 5 to 7.
    EXPECT_TRUE(DerGetSmallInt(&Reader, &uiValue));
    EXPECT_EQ(uiValue, 5u);
    EXPECT_EQ(DerNext(&Reader), DER_PRIMITIVE);
    EXPECT_EQ(DerNext(&Reader), DER_END);

    // The sequence takes three content bytes, 02 01 05, and one byte follows it on the same level.
    // DerInit still accepts the header; it is DerEnter that refuses.
    const CBytes Followed = FromHex("30 03 02 01 05 00");
    ASSERT_EQ(DerInit(&Reader, uint32_t(Followed.size()), Followed.data()), DER_CONSTRUCTED);
    EXPECT_EQ(DerEnter(&Reader), DER_ERROR);
    // A context-specific constructed tag keeps its class.
    const CBytes Tagged = FromHex("a3 00");
    ASSERT_EQ(DerInit(&Reader, uint32_t(Tagged.size()), Tagged.data()), DER_CONSTRUCTED);
    // The byte a3 is 10 1 00011 in binary: class 2, stored from bit 13 up, the constructed flag
    // 0x1000, and tag number 3.
    EXPECT_EQ(Reader.m_iTag, (2 << 13) | 0x1000 | 3);
    // Entering empty content reports the end of the level at once and is no error.
    EXPECT_EQ(DerEnter(&Reader), DER_END);
}

TEST(DerReader, Integers)
{
    struct SCase
    {
        const char* szBytes;
        bool bTaken;
        const char* szValue;
    };
    // Content is two's complement: 80 is -0x80, so +0x80 needs a 00 in front, and ff 7f is 0xff7f
    // - 0x10000 = -0x81. A first byte that only repeats the sign is refused: 00 7f means the same
    // as 7f, and ff 80 the same as 80. The last two rows are an integer without content and a tag
    // other than INTEGER.
    const SCase aCases[] = {
        {"02 01 00", true, "0"},         {"02 01 7f", true, "7f"},     {"02 02 00 80", true, "80"},
        {"02 01 80", true, "-80"},       {"02 02 ff 7f", true, "-81"}, {"02 02 00 7f", false, nullptr},
        {"02 02 ff 80", false, nullptr}, {"02 00", false, nullptr},    {"04 01 05", false, nullptr},
    };
    for (const SCase& Case : aCases)
    {
        const CBytes Bytes = FromHex(Case.szBytes);
        DerReader Reader;
        ASSERT_EQ(DerInit(&Reader, uint32_t(Bytes.size()), Bytes.data()), DER_PRIMITIVE) << Case.szBytes;
        test::SMp X;
        EXPECT_EQ(DerGetInteger(&Reader, &X, 0), Case.bTaken) << Case.szBytes;
        // Refused rows have a null szValue, which must not reach the string comparison.
        if (Case.bTaken)
        {
            EXPECT_EQ(MpHex(&X), Case.szValue) << Case.szBytes;
        }
    }

    // The value must fit 32 unsigned bits. 0xFFFFFFFF takes five content bytes because of its sign
    // byte, so counting bytes is not enough to tell it from 01 00 00 00 00, which is 2^32 and is
    // refused. ff is -1, and 00 05 has a needless sign byte.
    const struct
    {
        const char* szBytes;
        bool bTaken;
        uint32_t uiValue;
    } aSmall[] = {
        {"02 01 01", true, 1},
        {"02 05 00 ff ff ff ff", true, 0xFFFFFFFF},
        {"02 04 7f ff ff ff", true, 0x7FFFFFFF},
        {"02 05 01 00 00 00 00", false, 0},
        {"02 01 ff", false, 0},
        {"02 02 00 05", false, 0},
    };
    for (const auto& Case : aSmall)
    {
        const CBytes Bytes = FromHex(Case.szBytes);
        DerReader Reader;
        ASSERT_EQ(DerInit(&Reader, uint32_t(Bytes.size()), Bytes.data()), DER_PRIMITIVE) << Case.szBytes;
        uint32_t uiValue = 0;
        EXPECT_EQ(DerGetSmallInt(&Reader, &uiValue), Case.bTaken) << Case.szBytes;
        if (Case.bTaken)
        {
            EXPECT_EQ(uiValue, Case.uiValue) << Case.szBytes;
        }
    }
}

// Nesting far deeper than any certificate stops at the reader's limit, whether a walk enters the
// elements or reads them as levels of their own.
TEST(DerReader, DepthLimit)
{
    CBytes Nested = DerInteger({1});
    // Each round wraps what was built so far, giving 200 sequences around one integer.
    for (int i = 0; i < 200; ++i)
    {
        Nested = DerSequence({Nested});
    }
    DerReader Reader;
    ASSERT_EQ(DerInit(&Reader, uint32_t(Nested.size()), Nested.data()), DER_CONSTRUCTED);
    uint32_t uiEntered = 0;
    // Without a limit the loop would count 199 entries and then end at the integer. The refused
    // entry does not raise m_uiDepth, so both counts below equal the limit.
    while (DerEnter(&Reader) == DER_CONSTRUCTED)
    {
        ++uiEntered;
    }
    EXPECT_EQ(uiEntered, DER_DEFAULT_MAX_DEPTH);
    EXPECT_EQ(Reader.m_uiDepth, DER_DEFAULT_MAX_DEPTH);

    ASSERT_EQ(DerInit(&Reader, uint32_t(Nested.size()), Nested.data(), 3), DER_CONSTRUCTED);
    // Five levels are more than the limit of 3 passed to DerInit, so the loop has to end by the
    // refusal and not by running out of array.
    DerReader Levels[5];
    const DerReader* pParent = &Reader;
    int iLevels = 0;
    for (DerReader& Level : Levels)
    {
        // Each level starts on the content of the one above and takes over its depth and limit;
        // three succeed and the fourth is refused.
        if (DerInitNested(&Level, pParent, pParent->m_uiLength, pParent->m_pContent) != DER_CONSTRUCTED)
        {
            break;
        }
        ++iLevels;
        pParent = &Level;
    }
    EXPECT_EQ(iLevels, 3);
}

// Puts N and E into a sequence in that order; After adds further elements behind them for the
// cases that must be refused.
CBytes PublicKey(const CBytes& N, const CBytes& E, const std::vector<CBytes>& After = {})
{
    std::vector<CBytes> Elements{N, E};
    Elements.insert(Elements.end(), After.begin(), After.end());
    return DerSequence(Elements);
}

TEST(DerReader, PublicKeys)
{
    const CBytes E = DerInteger({0x01, 0x00, 0x01});
    struct SCase
    {
        const char* szName;
        CBytes Key;
        // 0 means no upper limit, as the row with 513 bytes shows.
        uint32_t uiMaxBits;
        // The expected modulus length, where 0 stands for a refused key.
        int iBytes;
    };
    // DerPositive(512) starts with 0xC5 and has 4096 bits; 513 bytes starting with 0x01 have 512 x
    // 8 + 1 = 4097. The modulus filled with 0x85 has its top bit set and no sign byte, so it is
    // negative. The last row has a 00 before 0x45, which needs none.
    const SCase aCases[] = {
        {"12-byte modulus", PublicKey(DerPositive(12), E), 4096, 12},
        {"11-byte modulus", PublicKey(DerPositive(11), E), 4096, 0},
        {"4096 bits", PublicKey(DerPositive(512), E), 4096, 512},
        {"4097 bits", PublicKey(DerPositive(513, 0x01), E), 4096, 0},
        {"4097 bits without a limit", PublicKey(DerPositive(513, 0x01), E), 0, 513},
        {"zero exponent", PublicKey(DerPositive(128), DerInteger({0})), 4096, 0},
        {"negative exponent", PublicKey(DerPositive(128), DerInteger({0xFF})), 4096, 0},
        {"negative modulus", PublicKey(DerInteger(CBytes(128, 0x85)), E), 4096, 0},
        {"an element after e", PublicKey(DerPositive(128), E, {DerInteger({1})}), 4096, 0},
        {"e missing", DerSequence({DerPositive(128)}), 4096, 0},
        {"not a sequence", DerElement(0x31, Concatenate(DerPositive(128), E)), 4096, 0},
        {"followed by more", Concatenate(PublicKey(DerPositive(128), E), {0x05, 0x00}), 4096, 0},
        {"redundant sign byte", PublicKey(DerInteger(Concatenate({0x00}, CBytes(128, 0x45))), E), 4096, 0},
    };
    for (const SCase& Case : aCases)
    {
        DerReader Reader;
        RsaPublicKey Key;
        ASSERT_TRUE(RsaPublicKeyInit(&Key));
        const int iInit = DerInit(&Reader, uint32_t(Case.Key.size()), Case.Key.data());
        // The parser is called only when the reader stands on a constructed element; anything else
        // counts as refused.
        const int iParsed = iInit == DER_CONSTRUCTED ? ParseRsaPublicKey(&Key, Case.uiMaxBits, &Reader) : 0;
        EXPECT_EQ(iParsed, Case.iBytes != 0 ? 1 : 0) << Case.szName;
        // A refused key keeps a length of 0, so no half-read modulus looks usable.
        EXPECT_EQ(Key.m_iBytes, Case.iBytes) << Case.szName;
        RsaPublicKeyFree(&Key);
    }
}

TEST(DerReader, PrivateKeyVersions)
{
    const CBytes One = DerInteger({1});
    const CBytes Prime = DerPositive(8);
    // The order is version, n, e, d, p, q, dp, dq, qinv. The numbers do not form a real key, with
    // p equal to q and the last three equal to 1, and are still taken: the parser checks structure
    // and sizes here, not the arithmetic between the fields.
    auto Key = [&](const CBytes& Version, const std::vector<CBytes>& After)
    {
        std::vector<CBytes> Elements{
            Version, DerPositive(16), DerInteger({1, 0, 1}), DerPositive(16), Prime, Prime, One, One, One};
        Elements.insert(Elements.end(), After.begin(), After.end());
        return DerSequence(Elements);
    };
    // A list with one further prime, itself a sequence of prime, exponent and coefficient.
    const CBytes OtherPrimes = DerSequence({DerSequence({Prime, One, One})});
    struct SCase
    {
        const char* szName;
        CBytes Key;
        bool bTaken;
    };
    // Version 1 goes with the list of other primes and version 0 without it; either one the other
    // way round is refused. Two 8-byte primes multiply to the 16 bytes of n, but two of 5 bytes
    // reach at most 10, which is the last row.
    const SCase aCases[] = {
        {"version 0", Key(DerInteger({0}), {}), true},
        {"version 1 with other primes", Key(DerInteger({1}), {OtherPrimes}), true},
        {"version 1 without them", Key(DerInteger({1}), {}), false},
        {"version 0 with other primes", Key(DerInteger({0}), {OtherPrimes}), false},
        {"version 1 with a primitive after qinv", Key(DerInteger({1}), {One}), false},
        {"version 2", Key(DerInteger({2}), {}), false},
        {"version 1 with more after the other primes", Key(DerInteger({1}), {OtherPrimes, One}), false},
        {"qinv zero",
         DerSequence({DerInteger({0}), DerPositive(16), One, One, Prime, Prime, One, One, DerInteger({0})}),
         false},
        {"p x q too small",
         DerSequence(
             {DerInteger({0}), DerPositive(16), One, One, DerPositive(5), DerPositive(5), One, One, One}),
         false},
    };
    for (const SCase& Case : aCases)
    {
        DerReader Reader;
        RsaPublicKey Public;
        RsaPrivateKey Private;
        ASSERT_TRUE(RsaPublicKeyInit(&Public));
        ASSERT_TRUE(RsaPrivateKeyInit(&Private));
        ASSERT_EQ(DerInit(&Reader, uint32_t(Case.Key.size()), Case.Key.data()), DER_CONSTRUCTED)
            << Case.szName;
        EXPECT_EQ(ParseRsaPrivateKey(&Public, &Private, 0, &Reader), Case.bTaken ? 1 : 0) << Case.szName;
        // One parse fills both keys, and a refusal leaves both lengths at 0, whichever field
        // caused it.
        EXPECT_EQ(Public.m_iBytes, Case.bTaken ? 16 : 0) << Case.szName;
        EXPECT_EQ(Private.m_iBytes, Case.bTaken ? 16 : 0) << Case.szName;
        RsaPrivateKeyFree(&Private);
        RsaPublicKeyFree(&Public);
    }
}

} // namespace TVX_FILE_LOCAL
