/*
 * Issues and checks nonces without keeping a list of them: the time is readable in the nonce
 * itself, and a keyed tag over its digits shows that this process wrote it. Make encodes the time
 * and appends the tag; IsFresh decodes the time, computes the tag again and only then judges the
 * age. If no key could be drawn, Make gives an empty string and IsFresh refuses everything.
 */
#include "web/DigestNonce.h"

#include <sys/random.h>

#include <cerrno>

#include "foundation/Hmac.h"
#include "foundation/TextUtilities.h"
#include "web/ConstantTimeText.h"

namespace tvx
{

namespace
{

constexpr size_t KEY_BYTES = 32;
constexpr size_t TAG_BYTES = 8;

struct SNonceKey
{
    SNonceKey()
    {
        size_t uDone = 0;
        while (uDone < KEY_BYTES)
        {
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the
            // loop asks for the rest until the key is full.
            const ssize_t iGot = getrandom(m_abyKey + uDone, KEY_BYTES - uDone, 0);
            if (iGot < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                // Leaves m_bReady false, so Tag never works with a partly filled key.
                return;
            }
            uDone += static_cast<size_t>(iGot);
        }
        m_bReady = true;
    }
    uint8_t m_abyKey[KEY_BYTES] = {};
    bool m_bReady = false;
};

const SNonceKey& GetKey()
{
    // Built once even when several threads arrive together; a failed draw is not retried while the
    // process lives.
    static const SNonceKey Key;
    return Key;
}

} // namespace

std::string CDigestNonce::Tag(const char* pTimeDigits)
{
    const SNonceKey& Key = GetKey();
    if (!Key.m_bReady)
    {
        return std::string();
    }
    HmacContext Mac;
    uint8_t abyTag[TAG_BYTES] = {};
    if (!Mac.SetHash(&g_Sha1HashDescriptor) || !Mac.SetKey(KEY_BYTES, Key.m_abyKey))
    {
        return std::string();
    }
    // Reads exactly 16 characters and needs no terminator, so the caller must supply at least that
    // many.
    Mac.Update(TIME_DIGITS, pTimeDigits);
    if (!Mac.Final(TAG_BYTES, abyTag))
    {
        return std::string();
    }
    std::string Hex;
    BytesToHexString(abyTag, TAG_BYTES, 0, Hex);
    return Hex;
}

std::string CDigestNonce::Make(uint64_t uiNow)
{
    uint8_t abyTime[8];
    for (int i = 0; i < 8; ++i)
    {
        // Lowest byte first: a time of 0x0102 becomes the digits "0201000000000000".
        abyTime[i] = static_cast<uint8_t>(uiNow >> (8 * i));
    }
    std::string Nonce;
    BytesToHexString(abyTime, sizeof(abyTime), 1, Nonce);
    const std::string TagText = Tag(Nonce.data());
    if (TagText.empty())
    {
        return std::string();
    }
    return Nonce + TagText;
}

bool CDigestNonce::IsFresh(const std::string& Nonce, uint64_t uiNow)
{
    // Comes first because the digit loop, Tag and substr below rely on the full length.
    if (Nonce.size() != LENGTH)
    {
        return false;
    }
    uint64_t uiTime = 0;
    for (size_t i = 0; i < 8; ++i)
    {
        const int iByte = HexPairToByte(Nonce[2 * i], Nonce[2 * i + 1]);
        if (iByte < 0)
        {
            return false;
        }
        uiTime |= static_cast<uint64_t>(iByte) << (8 * i);
    }
    // The tag covers the digits as text, so a nonce sent back with its time digits in another
    // letter case fails.
    const std::string Expected = Tag(Nonce.data());
    if (Expected.empty() || !EqualInConstantTime(Expected, Nonce.substr(TIME_DIGITS)))
    {
        return false;
    }
    // The first test keeps the unsigned subtraction from wrapping for a time in the future. A
    // nonce issued at T passes at T + 299999999 and fails at T + 300000000.
    return uiTime <= uiNow && uiNow - uiTime < LIFETIME;
}

} // namespace tvx
