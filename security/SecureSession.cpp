/*
 * Runs a handshake that agrees on a key stream, then XORs data packets with it. The side that
 * sends first asks for a connection, receives the peer's RSA public key, and returns a size, X and
 * M encrypted with it; the peer decrypts them, derives the same stream and confirms. m_iStage
 * holds the one packet type accepted next, so it drives both roles through these steps. Data sent
 * before the confirmation waits in m_aStore. Packets are built in the single buffer m_pbyOutput
 * and leave through the handler. There is no locking here, so calls must be serialised by the
 * owner.
 */
#include "security/SecureSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/Randomizer.h"
#include "foundation/StateScope.h"
#include "security/DecimalRsa.h"
#include "security/SecureSessionHandler.h"

namespace tvx
{

namespace
{

constexpr uint8_t SECURE_MAGIC_0 = 0xCE;
constexpr uint8_t SECURE_MAGIC_1 = 0xED;
// ReceiveSecurePacket drops a packet whose version byte differs.
constexpr uint8_t SECURE_VERSION = 1;
// Set in bytes 9 and 10 of a data packet encoded from the key's first byte; the receiver then
// moves its own position there.
constexpr uint16_t FLAG_KEY_START = 0x0001;
// Digits of the largest values the peer's numbers may have (4,096 bits, 32 bits).
constexpr size_t MAX_MODULUS_DIGITS = 1234;
// Ten digits also admit 9999999999, which is above 32 bits, so the callers check the bit count as
// well.
constexpr size_t MAX_SMALL_DIGITS = 10;

void WriteU16(uint8_t* p, uint16_t usValue)
{
    p[0] = static_cast<uint8_t>(usValue >> 8);
    p[1] = static_cast<uint8_t>(usValue);
}

// Most significant byte first, written singly because the length field starts at the odd offset 3.
void WriteU32(uint8_t* p, uint32_t uiValue)
{
    p[0] = static_cast<uint8_t>(uiValue >> 24);
    p[1] = static_cast<uint8_t>(uiValue >> 16);
    p[2] = static_cast<uint8_t>(uiValue >> 8);
    p[3] = static_cast<uint8_t>(uiValue);
}

uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The payload's text: its bytes up to the first zero byte or the payload's end.
std::string PayloadText(const uint8_t* pbyPayload, int32_t iLength)
{
    // The search is bounded by the payload's length, so a text without a zero byte is not read
    // past its end.
    const void* pZero = memchr(pbyPayload, 0, static_cast<size_t>(iLength));
    const size_t nLength = pZero != nullptr
                               ? static_cast<size_t>(static_cast<const uint8_t*>(pZero) - pbyPayload)
                               : static_cast<size_t>(iLength);
    return std::string(reinterpret_cast<const char*>(pbyPayload), nLength);
}

// Cuts Text at its first blank into Head and Tail; false without a blank.
bool SplitAtBlank(const std::string& Text, std::string& Head, std::string& Tail)
{
    // "12 34 56" gives "12" and "34 56", so a second call on the tail separates three values.
    const size_t nBlank = Text.find(' ');
    if (nBlank == std::string::npos)
    {
        return false;
    }
    Head = Text.substr(0, nBlank);
    Tail = Text.substr(nBlank + 1);
    return true;
}

// Applied to the peer's text before a BigInt is made of it, which bounds the size of the numbers.
bool IsDigits(const std::string& Text, size_t nMaxDigits)
{
    return IsDecimalText(Text.data(), Text.size(), nMaxDigits);
}

// XORs n bytes of pIn with pKey into pOut and answers the sum of the plain bytes (pOut's when
// bSumOutput, else pIn's) modulo 2^16, all the checksum keeps. Each byte is summed from a local,
// never read back from pOut, and in 16 bits, so that the compiler can work on whole vectors.
template <bool bSumOutput>
uint16_t XorRun(const uint8_t* pKey, const uint8_t* pIn, uint8_t* pOut, int32_t n)
{
    uint16_t usSum = 0;
    for (int32_t i = 0; i < n; ++i)
    {
        const uint8_t byIn = pIn[i];
        const uint8_t byOut = static_cast<uint8_t>(pKey[i] ^ byIn);
        pOut[i] = byOut;
        usSum = static_cast<uint16_t>(usSum + (bSumOutput ? byOut : byIn));
    }
    return usSum;
}

} // namespace

SecureSession::SecureSession()
    : m_pbyOutput(new uint8_t[SECURE_MAX_PACKET_SIZE])
    , m_pbyInput(new uint8_t[SECURE_MAX_PACKET_SIZE])
{
    IRandomizer* pRandomizer = CRandomizer::GetActiveRandomizer();
    const uint32_t uiHigh = static_cast<uint32_t>(pRandomizer->Random());
    m_uiSeed = (uiHigh << 15) ^ static_cast<uint32_t>(pRandomizer->Random());
    memset(m_abyKey, 0, sizeof(m_abyKey));
}

SecureSession::~SecureSession()
{
    // Unlike a plain memset of memory about to be freed, explicit_bzero is not optimised away.
    explicit_bzero(m_abyKey, sizeof(m_abyKey));
}

void SecureSession::Reset()
{
    // A size of 0 means there is no key stream; sending and decoding data are refused in that
    // state.
    m_iKeySize = 0;
    m_iEncodePosition = 0;
    m_iDecodePosition = 0;
    m_iOutputLength = 0;
    m_iInputLength = 0;
    m_byPacketCounter = 0;
    // Data stored for an unfinished handshake is given up here. With the count at 0, the next send
    // starts a handshake again.
    m_iStoreCount = 0;
    m_iStage = SecureConnectionRequest;
}

void SecureSession::Inform(const char* szText)
{
    if (m_pHandler != nullptr)
    {
        m_pHandler->LogInformation(szText);
    }
}

// Ends the conversation through the handler, whereas Inform only logs and the session goes on,
// usually after dropping a packet. Neither does anything without a handler.
void SecureSession::Fail(const char* szText)
{
    if (m_pHandler != nullptr)
    {
        m_pHandler->ReportError(szText);
    }
}

// Squares S modulo M once per key byte, beginning with X, and takes S modulo 1000 cut to 8 bits. X
// = 5000 and M = 131073 give S = 96130, 68254 and 11950, hence the bytes 130, 254 and 182 (950 -
// 768). Both sides must compute exactly this, or their streams differ.
void SecureSession::MakeKeyStream(int32_t iSize, const BigInt& X, const BigInt& M, uint8_t* pbyKey)
{
    // Values of 32 bits square within 64 bits: the same squares and remainders without big numbers.
    uint64_t ui64S;
    uint64_t ui64M;
    // The two values are set only if GetMagnitude succeeds, so the order of the tests matters. A
    // modulus of 0 is kept out of the division.
    if (!X.IsNegative() && X.GetMagnitude(ui64S) && M.GetMagnitude(ui64M) && ui64S <= UINT32_MAX &&
        ui64M <= UINT32_MAX && ui64M != 0)
    {
        for (int32_t i = 0; i < iSize; ++i)
        {
            ui64S = ui64S * ui64S % ui64M;
            pbyKey[i] = static_cast<uint8_t>(ui64S % 1000);
        }
        return;
    }
    BigInt S = X;
    for (int32_t i = 0; i < iSize; ++i)
    {
        S = ModSquare(S, M);
        // The three lowest decimal digits are S modulo 1000, so this path gives the same bytes as
        // the one above. The length tests avoid asking for digits that a short value does not
        // have.
        const uint32_t uiLow = static_cast<uint32_t>(S.DigitAt(0)) +
                               (S.GetLength() > 1 ? 10u * static_cast<uint32_t>(S.DigitAt(1)) : 0u) +
                               (S.GetLength() > 2 ? 100u * static_cast<uint32_t>(S.DigitAt(2)) : 0u);
        pbyKey[i] = static_cast<uint8_t>(uiLow);
    }
}

// iSize must lie between 1 and SECURE_KEY_STREAM_SIZE: HandleKeyConfirmation checks the peer's
// value, and MakeKeyParameters uses the upper limit itself.
void SecureSession::SetXKey(int32_t iSize, const BigInt& X, const BigInt& M)
{
    m_iKeySize = iSize;
    m_X = X;
    m_M = M;
    MakeKeyStream(iSize, X, M, m_abyKey);
}

void SecureSession::MakeKeyParameters()
{
    // X lies between 4096 and 6143 and M between 131072 and 135167, so MakeKeyStream takes its
    // 64-bit path. A seed of 1 gives X = 6142 and M = 131073. The stream itself is not made until
    // HandleConnectionConfirmation.
    m_X = BigInt(0x1000u + (~m_uiSeed & 0x7FFu));
    m_M = BigInt(0x20000u + (m_uiSeed & 0xFFFu));
    m_iKeySize = SECURE_KEY_STREAM_SIZE;
}

// Lays out the total length in bytes 3 to 6, the checksum in 7 and 8, the flags in 9 and 10, the
// type in 14 and 15, then the payload and a closing zero byte. A payload of 100 bytes makes a
// packet of 117. The caller must have checked that the total fits the buffer, and fills the
// payload through the returned pointer.
uint8_t* SecureSession::BeginPacket(uint16_t usType, int32_t iPayload)
{
    uint8_t* p = m_pbyOutput.get();
    // The buffer still holds the previous packet. Cleared flag and checksum fields matter, as a
    // checksum of 0 tells the receiver not to check.
    memset(p, 0, SECURE_PACKET_HEADER_SIZE);
    p[0] = SECURE_MAGIC_0;
    p[1] = SECURE_MAGIC_1;
    p[2] = SECURE_VERSION;
    m_iOutputLength = iPayload + SECURE_PACKET_OVERHEAD;
    WriteU32(p + 3, static_cast<uint32_t>(m_iOutputLength));
    WriteU16(p + 14, usType);
    p[m_iOutputLength - 1] = 0;
    return p + SECURE_PACKET_HEADER_SIZE;
}

void SecureSession::MakeBarePacket(uint16_t usType)
{
    BeginPacket(usType, 0);
}

void SecureSession::MakeTextPacket(uint16_t usType, const std::string& Text)
{
    // The text and its zero byte; handshake texts are far below the packet size.
    uint8_t* pPayload = BeginPacket(usType, static_cast<int32_t>(Text.size() + 1));
    memcpy(pPayload, Text.data(), Text.size());
    pPayload[Text.size()] = 0;
}

void SecureSession::SendPacket(bool bHandshake)
{
    // Sends whatever the output buffer holds, which is how a handshake packet can be repeated. The
    // result is left to the handler, which keeps it itself.
    if (m_pHandler != nullptr)
    {
        m_pHandler->SendSessionData(m_pbyOutput.get(), m_iOutputLength, bHandshake);
    }
}

// Needs m_iKeySize above 0, which the callers ensure: with 0 each run would be empty and the loop
// would not end. With a key of 100 bytes, position 90 and 30 bytes to do, runs of 10 and 20 follow
// and the position ends at 20.
int32_t SecureSession::XorWithKey(const uint8_t* pIn, int32_t n, uint8_t* pOut, int32_t& iPosition,
                                  bool bSumOutput, uint32_t& uiChecksum) const
{
    // In runs up to the key's end, so that the inner loop has no wrap test.
    uint32_t uiSum = 0;
    for (int32_t iDone = 0; iDone < n;)
    {
        if (iPosition < 0 || iPosition >= m_iKeySize)
        {
            iPosition = 0;
        }
        const int32_t iRun = std::min(n - iDone, m_iKeySize - iPosition);
        const uint8_t* pKey = m_abyKey + iPosition;
        const uint8_t* pFrom = pIn + iDone;
        uint8_t* pTo = pOut + iDone;
        uiSum += bSumOutput ? XorRun<true>(pKey, pFrom, pTo, iRun) : XorRun<false>(pKey, pFrom, pTo, iRun);
        iDone += iRun;
        iPosition += iRun;
        if (iPosition == m_iKeySize)
        {
            iPosition = 0;
        }
    }
    // Adding the 16-bit sums of the runs keeps the low 16 bits right, and these are all the
    // callers use.
    uiChecksum += uiSum;
    return n;
}

// Encodes pData and the pieces as one continuous payload with one checksum. The total must already
// fit a packet: SendSecurePacket checks it, and stored entries passed the same check.
void SecureSession::EncodeBuffer(const uint8_t* pData, int32_t iLength, const SSecurePayloadPiece* pPieces,
                                 int iPieces)
{
    int32_t iTotal = iLength;
    for (int i = 0; i < iPieces; ++i)
    {
        iTotal += pPieces[i].m_iLength;
    }
    uint8_t* pOut = BeginPacket(SecureEncryptedData, iTotal);
    // Position 0 also arises when the last packet ended exactly at the key's end; the flag is
    // harmless then, as the receiver stands there too.
    if (m_iEncodePosition == 0)
    {
        WriteU16(m_pbyOutput.get() + 9, FLAG_KEY_START);
    }
    LogRecordIfEnabled(m_pLogger, ellDebug, L"Encoding secure message",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"key-pos", m_iEncodePosition);
                           Record.AddIntParameter(L"length", iTotal);
                       });
    uint32_t uiChecksum = 0;
    int32_t iPosition = m_iEncodePosition;
    auto Encode = [&](const uint8_t* pBytes, int32_t n)
    { pOut += XorWithKey(pBytes, n, pOut, iPosition, false, uiChecksum); };
    Encode(pData, iLength);
    for (int i = 0; i < iPieces; ++i)
    {
        Encode(pPieces[i].m_pData, pPieces[i].m_iLength);
    }
    m_iEncodePosition = iPosition;
    // Written last, since the sum of the plain bytes is known only after all pieces are encoded.
    WriteU16(m_pbyOutput.get() + 7, static_cast<uint16_t>(uiChecksum));
    const uint8_t byCount = m_byPacketCounter++;
    // After packets 0, 8, 16 and so on the position returns to the start, so packets 1, 9 and 17
    // carry the flag and bring a receiver that lost step back into line. The 8-bit count wraps at
    // 256, a multiple of 8, which keeps the rhythm.
    if (byCount % 8 == 0)
    {
        m_iEncodePosition = 0;
    }
}

void SecureSession::DecodeBuffer(const uint8_t* pbyPacket, int32_t iLength)
{
    // Must precede the XOR, because the sender encoded this very packet from the key's start.
    if ((ReadU16(pbyPacket + 9) & FLAG_KEY_START) != 0)
    {
        m_iDecodePosition = 0;
    }
    const int32_t n = iLength - SECURE_PACKET_OVERHEAD;
    LogRecordIfEnabled(m_pLogger, ellDebug, L"Decoding secure message",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"key-pos", m_iDecodePosition);
                           Record.AddIntParameter(L"decode-len", n);
                       });
    uint32_t uiChecksum = 0;
    int32_t iPosition = m_iDecodePosition;
    // Straight into the caller's memory when it has room, else into the session's buffer.
    uint8_t* pOut = m_pbyTarget != nullptr && n <= m_iTargetCapacity ? m_pbyTarget : m_pbyInput.get();
    XorWithKey(pbyPacket + SECURE_PACKET_HEADER_SIZE, n, pOut, iPosition, true, uiChecksum);
    // Advanced even if the checksum fails below, because the sender's position moved past these
    // bytes too.
    m_iDecodePosition = iPosition;
    const uint16_t usChecksum = ReadU16(pbyPacket + 7);
    if (usChecksum != 0 && usChecksum != static_cast<uint16_t>(uiChecksum))
    {
        Inform("Checksum failed - droping packet");
        m_iInputLength = 0;
    }
    else
    {
        m_iInputLength = n;
    }
    // Called after a failed checksum as well, with length 0, so the handler takes nothing from the
    // buffer.
    if (m_pHandler != nullptr)
    {
        m_pHandler->DeliverData(pOut, m_iInputLength);
    }
}

bool SecureSession::StorePacket(const uint8_t* pData, int32_t iLength, const SSecurePayloadPiece* pPieces,
                                int iPieces)
{
    if (m_iStoreCount >= SECURE_STORE_SLOTS)
    {
        // The ring is written over from its first slot.
        m_iStoreCount = 0;
    }
    size_t nTotal = static_cast<size_t>(iLength);
    for (int i = 0; i < iPieces; ++i)
    {
        nTotal += static_cast<size_t>(pPieces[i].m_iLength);
    }
    if (m_iStoreCount != 0)
    {
        const std::vector<uint8_t>& Last = m_aStore[m_iStoreCount - 1];
        // The leading bytes are compared only when there are some, since pData may be null for an
        // empty block and memcmp does not allow that.
        if (Last.size() == nTotal &&
            (iLength == 0 || memcmp(Last.data(), pData, static_cast<size_t>(iLength)) == 0))
        {
            return false;
        }
    }
    std::vector<uint8_t>& Slot = m_aStore[m_iStoreCount];
    Slot.assign(pData, pData + iLength);
    for (int i = 0; i < iPieces; ++i)
    {
        Slot.insert(Slot.end(), pPieces[i].m_pData, pPieces[i].m_pData + pPieces[i].m_iLength);
    }
    // The count is both the next free slot and the number of blocks HandleConnectionConfirmation
    // sends.
    ++m_iStoreCount;
    return true;
}

void SecureSession::SendSecurePacket(const void* pData, int32_t iLength, const SSecurePayloadPiece* pPieces,
                                     int iPieces)
{
    TVX_STATE_SCOPE("SS::SSP");
    // Summed in 64 bits, so that several large pieces cannot overflow the total before it is
    // tested. The limit of 0x20000 leaves 131055 bytes of payload.
    int64_t i64Total = iLength;
    for (int i = 0; i < iPieces; ++i)
    {
        i64Total += pPieces[i].m_iLength;
    }
    if (iLength < 0 || i64Total + SECURE_PACKET_OVERHEAD > SECURE_MAX_PACKET_SIZE)
    {
        Fail("SendSecurePacket - buffer overflow");
        return;
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    if (m_iStage == SecureEncryptedData)
    {
        if (m_iKeySize == 0)
        {
            Fail("Secure session without key stream");
            return;
        }
        EncodeBuffer(pBytes, iLength, pPieces, iPieces);
        SendPacket(false);
        return;
    }
    // An empty store marks the first block. The request goes out before the block is stored, and
    // the stage then waits for the peer's public key.
    if (m_iStoreCount == 0)
    {
        MakeBarePacket(SecureConnectionRequest);
        m_iStage = SecureKeyRequest;
        SendPacket(true);
        Inform("Secure session connection request was sent");
    }
    // False means the caller offers the last block again. The output buffer still holds the latest
    // handshake packet, so that is sent once more; a first block is accepted, so its request is
    // not sent twice.
    if (!StorePacket(pBytes, iLength, pPieces, iPieces))
    {
        SendPacket(true);
        Inform("Resending last secure request packet");
    }
}

void SecureSession::HandleKeyRequest(const uint8_t* pbyPayload, int32_t iLength)
{
    // The peer's public key: its modulus and exponent, checked before any arithmetic.
    std::string ModulusText;
    std::string ExponentText;
    if (!SplitAtBlank(PayloadText(pbyPayload, iLength), ModulusText, ExponentText) ||
        !IsDigits(ModulusText, MAX_MODULUS_DIGITS) || !IsDigits(ExponentText, MAX_SMALL_DIGITS))
    {
        Fail("Invalid secure key request");
        return;
    }
    DecimalRsaKey PeerKey{BigInt(ModulusText), BigInt(ExponentText)};
    const int iModulusBits = GetBitCount(PeerKey.m_Modulus);
    // An even exponent has no RSA inverse and could not be decrypted; the size bounds limit the
    // cost of the encryption.
    if (iModulusBits < SECURE_MIN_PEER_MODULUS_BITS || iModulusBits > SECURE_MAX_PEER_MODULUS_BITS ||
        PeerKey.m_Exponent.IsZero() || !PeerKey.m_Exponent.IsOdd() ||
        GetBitCount(PeerKey.m_Exponent) > SECURE_MAX_PEER_EXPONENT_BITS)
    {
        Fail("Invalid secure key request");
        return;
    }
    // Set only after the key has passed its checks; from here on only the peer's confirmation is
    // accepted.
    m_iStage = SecureConnectionConfirm;
    MakeKeyParameters();
    // The text is the size, X and M, parted by blanks, in the order in which HandleKeyConfirmation
    // splits it. m_X and m_M stay here for making the same stream later.
    const std::string Plain = std::to_string(m_iKeySize) + " " + m_X.ToString() + " " + m_M.ToString();
    MakeTextPacket(SecureKeyConfirm, RsaEncryptText(Plain, PeerKey));
    SendPacket(true);
}

void SecureSession::HandleKeyConfirmation(const uint8_t* pbyPayload, int32_t iLength)
{
    // The stage moves on before the checks; if one fails, no key is set, and m_iKeySize at 0 makes
    // later data fail.
    m_iStage = SecureEncryptedData;
    // The pair is set when the connection request is answered, and its private half fits the
    // public key sent then.
    if (m_pKeyPair == nullptr)
    {
        Fail("Invalid secure key confirmation");
        return;
    }
    const std::string Cipher = PayloadText(pbyPayload, iLength);
    const DecimalRsaKey& PrivateKey = m_pKeyPair->m_PrivateKey;
    // Every chunk (a piece followed by a blank) must be digits and below the modulus.
    bool bValid = Cipher.find(' ') != std::string::npos;
    // "12 34 " is tested as the chunks "12" and "34", and the first bad one ends the loop. RSA
    // works on numbers below the modulus, so a larger chunk cannot be a valid cipher.
    for (size_t nStart = 0, nBlank = Cipher.find(' '); bValid && nBlank != std::string::npos;
         nStart = nBlank + 1, nBlank = Cipher.find(' ', nStart))
    {
        const std::string Chunk = Cipher.substr(nStart, nBlank - nStart);
        bValid = IsDigits(Chunk, PrivateKey.m_Modulus.GetLength()) && BigInt(Chunk) < PrivateKey.m_Modulus;
    }
    std::string SizeText;
    std::string Rest;
    std::string XText;
    std::string MText;
    if (bValid)
    {
        const std::string Plain = RsaDecryptText(Cipher, PrivateKey);
        bValid = SplitAtBlank(Plain, SizeText, Rest) && SplitAtBlank(Rest, XText, MText);
    }
    if (!bValid || !IsDigits(SizeText, Cipher.size()) || !IsDigits(XText, Cipher.size()) ||
        !IsDigits(MText, MAX_SMALL_DIGITS))
    {
        Fail("Invalid secure key confirmation");
        return;
    }
    // Compared as a BigInt, because the text may have more digits than an integer type holds.
    const BigInt Size(SizeText);
    if (Size > BigInt(static_cast<uint32_t>(SECURE_KEY_STREAM_SIZE)))
    {
        Fail("Confirmation key overflow");
        return;
    }
    const BigInt M(MText);
    const int iMBits = GetBitCount(M);
    // Fewer than 2 bits means M is 0 or 1: the first cannot divide, and the second would make the
    // whole stream zero.
    if (Size.IsZero() || iMBits < 2 || iMBits > SECURE_MAX_KEY_MODULUS_BITS)
    {
        Fail("Invalid secure key confirmation");
        return;
    }
    // The size was bounded above, so it fits and the cast loses nothing.
    uint64_t ui64Size = 0;
    Size.GetMagnitude(ui64Size);
    SetXKey(static_cast<int32_t>(ui64Size), BigInt(XText), M);
    // Confirmed only after the key is in place, since the peer may send encrypted data as soon as
    // it reads this.
    MakeBarePacket(SecureConnectionConfirm);
    SendPacket(true);
    Inform("Secure session encryption confirmed");
}

void SecureSession::HandleConnectionConfirmation()
{
    Inform("Secure session connection confirmed");
    m_iStage = SecureEncryptedData;
    if (m_iKeySize == 0)
    {
        Fail("Secure session without key stream");
        return;
    }
    // Makes the stream from the parameters chosen in HandleKeyRequest; until now only their values
    // were kept.
    SetXKey(m_iKeySize, m_X, m_M);
    // The waiting blocks go out in the order they were stored, each as a packet of its own, before
    // any later data.
    for (int i = 0; i < m_iStoreCount; ++i)
    {
        const std::vector<uint8_t>& Entry = m_aStore[i];
        EncodeBuffer(Entry.data(), static_cast<int32_t>(Entry.size()), nullptr, 0);
        SendPacket(true);
    }
    m_iStoreCount = 0;
}

void SecureSession::ReceiveSecurePacket(const uint8_t* pbyBuffer, int32_t iLength)
{
    TVX_STATE_SCOPE("SS::RSP");
    const char* szStage = "Initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    if (iLength > SECURE_MAX_PACKET_SIZE + SECURE_PACKET_OVERHEAD)
    {
        Fail("ReceiveSecurePacket - buffer overflow");
        return;
    }
    if (pbyBuffer == nullptr || iLength < SECURE_PACKET_OVERHEAD)
    {
        Inform("Short secure packet - droping packet");
        return;
    }
    if (pbyBuffer[2] != SECURE_VERSION)
    {
        Inform("Unsupported packet version - droping packet");
        return;
    }
    const int iContentType = ReadU16(pbyBuffer + 14);
    // The stage values are the packet types themselves, so one comparison enforces the handshake's
    // order. A packet out of turn, such as data before the confirmation, is dropped and the stage
    // stays as it was.
    if (iContentType != m_iStage)
    {
        szStage = "Unexpected content";
        char szText[256];
        snprintf(szText, sizeof(szText), "Unexpected content packet. Expected:%d Received:%d", m_iStage,
                 iContentType);
        Inform(szText);
        return;
    }
    szStage = "switch content type";
    const uint8_t* pbyPayload = pbyBuffer + SECURE_PACKET_HEADER_SIZE;
    const int32_t iPayload = iLength - SECURE_PACKET_OVERHEAD;
    switch (iContentType)
    {
        case SecureConnectionRequest:
            Inform("Secure session connection request was recieved");
            m_iStage = SecureKeyConfirm;
            // Kept, because the answer to this packet is encrypted with the public key sent here
            // and needs the same pair's private key.
            m_pKeyPair = &GetProcessRsaKeyPair();
            MakeTextPacket(SecureKeyRequest, m_pKeyPair->m_PublicKey.m_Modulus.ToString() + " " +
                                                 m_pKeyPair->m_PublicKey.m_Exponent.ToString());
            SendPacket(true);
            break;
        case SecureKeyRequest:
            HandleKeyRequest(pbyPayload, iPayload);
            break;
        case SecureKeyConfirm:
            HandleKeyConfirmation(pbyPayload, iPayload);
            break;
        case SecureConnectionConfirm:
            HandleConnectionConfirmation();
            break;
        case SecureEncryptedData:
            if (m_iKeySize == 0)
            {
                Fail("Secure session without key stream");
                return;
            }
            // Gets the whole packet rather than the payload, because the flags and the checksum
            // lie in the header.
            DecodeBuffer(pbyBuffer, iLength);
            break;
        default:
            break;
    }
}

} // namespace tvx
