#include "security/RecordMac.h"

#include <cstring>

#include "security/ConstantTime.h"

namespace tvx
{

namespace
{

constexpr size_t SSL3_PAD_SIZE = 40;
// The largest padding count a record can carry (its last byte).
constexpr size_t MAX_PADDING = 255;
// TLS 1.0: sequence 8, type 1, version 2, length 2. SSL 3.0: secret 20, pad 40, sequence 8,
// type 1, length 2.
constexpr size_t MAX_PREFIX = RECORD_MAC_SIZE + SSL3_PAD_SIZE + 11;

void WriteSequence(uint64_t ui64Sequence, uint8_t* p)
{
    for (int i = 0; i < 8; ++i)
    {
        p[i] = static_cast<uint8_t>(ui64Sequence >> (56 - 8 * i));
    }
}

// SHA-1 of pPrefix (nPrefix public bytes) followed by the first nData bytes of pData, continuing
// from the chaining words auiStart after uiBlocksBefore blocks. nData is secret and lies between
// nDataMin and nDataMax; every block that some nData in that range would need is compressed, and
// the state after the real last block is kept by masks, so the work depends on nDataMax only.
void Sha1OfSecretLength(const uint32_t* puiStart, uint64_t uiBlocksBefore, const uint8_t* pPrefix,
                        size_t nPrefix, const uint8_t* pData, size_t nData, size_t nDataMin, size_t nDataMax,
                        uint8_t* pDigest)
{
    uint32_t auiState[5];
    memcpy(auiState, puiStart, sizeof(auiState));
    const size_t nMin = nPrefix + nDataMin;
    const size_t nMax = nPrefix + nDataMax;
    const size_t nMessage = nPrefix + nData;
    uint8_t abyBlock[SHA1_BLOCK_SIZE];
    auto StreamByte = [&](size_t k) { return k < nPrefix ? pPrefix[k] : pData[k - nPrefix]; };

    // Blocks made only of message bytes whatever the length: hashed as they come.
    size_t iBlock = 0;
    for (; (iBlock + 1) * SHA1_BLOCK_SIZE <= nMin; ++iBlock)
    {
        const size_t iStart = iBlock * SHA1_BLOCK_SIZE;
        if (iStart >= nPrefix)
        {
            Sha1Transform(auiState, pData + (iStart - nPrefix));
            continue;
        }
        for (size_t j = 0; j < SHA1_BLOCK_SIZE; ++j)
        {
            abyBlock[j] = StreamByte(iStart + j);
        }
        Sha1Transform(auiState, abyBlock);
    }

    // The rest: the message's end, the 0x80, the zeros and the length in bits are placed by masks.
    const uint64_t uiLastBlock = (nMessage + 8) / SHA1_BLOCK_SIZE;
    const uint64_t uiBits = (uiBlocksBefore * SHA1_BLOCK_SIZE + nMessage) * 8;
    const size_t iLastPossible = (nMax + 8) / SHA1_BLOCK_SIZE;
    uint32_t auiResult[5] = {};
    for (; iBlock <= iLastPossible; ++iBlock)
    {
        const uint64_t uiIsLast = CtMaskEqual(iBlock, uiLastBlock);
        for (size_t j = 0; j < SHA1_BLOCK_SIZE; ++j)
        {
            const size_t k = iBlock * SHA1_BLOCK_SIZE + j;
            uint64_t uiByte = k < nMax ? StreamByte(k) : 0;
            uiByte &= CtMaskLess(k, nMessage);
            uiByte |= 0x80 & CtMaskEqual(k, nMessage);
            if (j >= SHA1_BLOCK_SIZE - 8)
            {
                uiByte |= uiIsLast & (uiBits >> (8 * (SHA1_BLOCK_SIZE - 1 - j))) & 0xFF;
            }
            abyBlock[j] = static_cast<uint8_t>(uiByte);
        }
        Sha1Transform(auiState, abyBlock);
        for (int w = 0; w < 5; ++w)
        {
            auiResult[w] |= static_cast<uint32_t>(uiIsLast) & auiState[w];
        }
    }
    WriteDigestBigEndian(SHA1_DIGEST_SIZE, pDigest, auiResult);
}

} // namespace

CRecordMac::~CRecordMac()
{
    Clear();
}

void CRecordMac::Clear()
{
    volatile uint8_t* p = m_abySecret;
    for (size_t i = 0; i < sizeof(m_abySecret); ++i)
    {
        p[i] = 0;
    }
    memset(&m_Inner, 0, sizeof(m_Inner));
    memset(&m_Outer, 0, sizeof(m_Outer));
}

void CRecordMac::SetSecret(const uint8_t* pSecret, int iProtocolMinor)
{
    m_bSsl3 = iProtocolMinor == 0;
    m_byMinor = static_cast<uint8_t>(iProtocolMinor);
    memcpy(m_abySecret, pSecret, RECORD_MAC_SIZE);
    uint8_t abyPad[SHA1_BLOCK_SIZE];
    for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i)
    {
        abyPad[i] = static_cast<uint8_t>((i < RECORD_MAC_SIZE ? pSecret[i] : 0) ^ 0x36);
    }
    Sha1Init(&m_Inner);
    Sha1Update(&m_Inner, SHA1_BLOCK_SIZE, abyPad);
    for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i)
    {
        abyPad[i] = static_cast<uint8_t>((i < RECORD_MAC_SIZE ? pSecret[i] : 0) ^ 0x5C);
    }
    Sha1Init(&m_Outer);
    Sha1Update(&m_Outer, SHA1_BLOCK_SIZE, abyPad);
    memset(abyPad, 0, sizeof(abyPad));
}

size_t CRecordMac::WritePrefix(uint64_t ui64Sequence, uint8_t byType, uint64_t uiLength,
                               uint8_t* pPrefix) const
{
    size_t n = 0;
    if (m_bSsl3)
    {
        memcpy(pPrefix, m_abySecret, RECORD_MAC_SIZE);
        memset(pPrefix + RECORD_MAC_SIZE, 0x36, SSL3_PAD_SIZE);
        n = RECORD_MAC_SIZE + SSL3_PAD_SIZE;
    }
    WriteSequence(ui64Sequence, pPrefix + n);
    n += 8;
    pPrefix[n++] = byType;
    if (!m_bSsl3)
    {
        pPrefix[n++] = 3;
        pPrefix[n++] = m_byMinor;
    }
    pPrefix[n++] = static_cast<uint8_t>(uiLength >> 8);
    pPrefix[n++] = static_cast<uint8_t>(uiLength);
    return n;
}

void CRecordMac::FinishOuter(const uint8_t* pInner, uint8_t* pMac) const
{
    SSha1Context Outer;
    if (m_bSsl3)
    {
        uint8_t abyPad[SSL3_PAD_SIZE];
        memset(abyPad, 0x5C, sizeof(abyPad));
        Sha1Init(&Outer);
        Sha1Update(&Outer, RECORD_MAC_SIZE, m_abySecret);
        Sha1Update(&Outer, SSL3_PAD_SIZE, abyPad);
    }
    else
    {
        Outer = m_Outer;
    }
    Sha1Update(&Outer, SHA1_DIGEST_SIZE, pInner);
    Sha1Final(&Outer, SHA1_DIGEST_SIZE, pMac);
}

void CRecordMac::Compute(uint64_t ui64Sequence, uint8_t byType, const uint8_t* pData, size_t n,
                         uint8_t* pMac) const
{
    uint8_t abyPrefix[MAX_PREFIX];
    const size_t nPrefix = WritePrefix(ui64Sequence, byType, n, abyPrefix);
    SSha1Context Inner;
    if (m_bSsl3)
    {
        Sha1Init(&Inner);
    }
    else
    {
        Inner = m_Inner;
    }
    Sha1Update(&Inner, nPrefix, abyPrefix);
    Sha1Update(&Inner, n, pData);
    uint8_t abyInner[SHA1_DIGEST_SIZE];
    Sha1Final(&Inner, SHA1_DIGEST_SIZE, abyInner);
    FinishOuter(abyInner, pMac);
}

SRecordCheck CRecordMac::CheckRecord(uint64_t ui64Sequence, uint8_t byType, const uint8_t* pBody,
                                     size_t nBody) const
{
    SRecordCheck Check{false, false, 0, 0};
    if (nBody < RECORD_MAC_SIZE + 1)
    {
        return Check;
    }
    const uint64_t uiPadding = pBody[nBody - 1];
    Check.m_byPadding = static_cast<uint8_t>(uiPadding);
    // Data, MAC and padding count take nBody - 21 + 1 bytes at least: the padding must fit before.
    const size_t nRoom = nBody - RECORD_MAC_SIZE - 1;
    const uint64_t uiLengthValid = ~CtMaskLess(nRoom, uiPadding);
    const uint64_t uiPaddingUsed = uiPadding & uiLengthValid;
    uint64_t uiPaddingBad = 0;
    if (!m_bSsl3)
    {
        // Every padding byte equals the count; the scan covers the most padding a body can hold.
        const size_t nScan = nBody - 1 < MAX_PADDING ? nBody - 1 : MAX_PADDING;
        for (size_t i = 1; i <= nScan; ++i)
        {
            const uint64_t uiInPadding = ~CtMaskLess(uiPaddingUsed, i);
            uiPaddingBad |= uiInPadding & (pBody[nBody - 1 - i] ^ uiPaddingUsed);
        }
    }
    const uint64_t uiPaddingGood = uiLengthValid & CtMaskEqual(uiPaddingBad, 0);

    const size_t nDataMax = nRoom;
    const size_t nDataMin = nDataMax > MAX_PADDING ? nDataMax - MAX_PADDING : 0;
    const size_t nData = nDataMax - uiPaddingUsed;

    uint8_t abyPrefix[MAX_PREFIX];
    const size_t nPrefix = WritePrefix(ui64Sequence, byType, nData, abyPrefix);
    uint32_t auiStart[5];
    uint64_t uiBlocksBefore = 0;
    if (m_bSsl3)
    {
        SSha1Context Fresh;
        Sha1Init(&Fresh);
        memcpy(auiStart, Fresh.m_auiState, sizeof(auiStart));
    }
    else
    {
        memcpy(auiStart, m_Inner.m_auiState, sizeof(auiStart));
        uiBlocksBefore = 1;
    }
    uint8_t abyInner[SHA1_DIGEST_SIZE];
    Sha1OfSecretLength(auiStart, uiBlocksBefore, abyPrefix, nPrefix, pBody, nData, nDataMin, nDataMax,
                       abyInner);
    uint8_t abyExpected[RECORD_MAC_SIZE];
    FinishOuter(abyInner, abyExpected);

    // The received MAC lies right after the data: gathered from every place it could lie.
    uint64_t uiMacDifference = 0;
    for (size_t j = 0; j < RECORD_MAC_SIZE; ++j)
    {
        uint64_t uiByte = 0;
        for (size_t i = nDataMin; i <= nDataMax; ++i)
        {
            uiByte |= pBody[i + j] & CtMaskEqual(i, nData);
        }
        uiMacDifference |= uiByte ^ abyExpected[j];
    }
    Check.m_bPaddingValid = uiPaddingGood != 0;
    Check.m_bMacValid = CtMaskEqual(uiMacDifference, 0) != 0;
    Check.m_nPlaintextLength = nData;
    return Check;
}

} // namespace tvx
