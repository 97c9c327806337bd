// The product's secure packet session fed whole packets as its connection hands them over, in
// either role: a server that answers a connection request with the process key and then takes the
// peer's key confirmation (the fuzzer's text, encrypted under that key as a peer would), and a
// client that takes the peer's key request (its decimal modulus and exponent) and encrypts its
// confirmation under it. Data packets, resets and sends come in between. Every packet the session
// sends carries its own length, nothing delivered is longer than the packet that brought it, and a
// key stream taken is never longer than the session's.
//
// Input: operations, each an operation byte and its arguments (16-bit values little-endian):
//   0 a packet of any bytes: length, bytes   1 a packet of a content type: type, length, payload
//   2 a key confirmation: length, its plain text   3 a send of a length of pattern bytes
//   4 reset
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "security/DecimalRsa.h"
#include "security/SecureSession.h"
#include "security/SecureSessionHandler.h"

namespace
{

uint32_t ReadU32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

class CRecordingHandler : public tvx::ISecureSessionHandler
{
public:
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool) override
    {
        TVX_FUZZ_CHECK(iLength >= tvx::SECURE_PACKET_OVERHEAD &&
                       iLength <= tvx::SECURE_MAX_PACKET_SIZE + tvx::SECURE_PACKET_OVERHEAD);
        TVX_FUZZ_CHECK(pData[0] == 0xCE && pData[1] == 0xED && ReadU32(pData + 3) == uint32_t(iLength));
        const int iType = (pData[14] << 8) | pData[15];
        if (iType == tvx::SecureKeyRequest)
        {
            m_KeyRequest.assign(reinterpret_cast<const char*>(pData) + tvx::SECURE_PACKET_HEADER_SIZE,
                                size_t(iLength - tvx::SECURE_PACKET_OVERHEAD));
            // The text may end with its zero byte.
            m_KeyRequest.erase(m_KeyRequest.find_last_not_of('\0') + 1);
        }
        return iLength;
    }
    void DeliverData(const uint8_t*, int32_t iLength) override
    {
        TVX_FUZZ_CHECK(iLength >= 0 && iLength <= m_iPayload);
    }
    void LogInformation(const char*) override {}
    void ReportError(const char*) override {}

    // The payload length of the packet being handled.
    int32_t m_iPayload = 0;
    // The payload of the last key request sent: "modulus exponent" in decimal.
    std::string m_KeyRequest;
};

std::vector<uint8_t> MakePacket(uint16_t usType, const uint8_t* pPayload, size_t uLength)
{
    const uint32_t uiTotal = uint32_t(uLength) + tvx::SECURE_PACKET_OVERHEAD;
    std::vector<uint8_t> Packet = {0xCE,
                                   0xED,
                                   1,
                                   uint8_t(uiTotal >> 24),
                                   uint8_t(uiTotal >> 16),
                                   uint8_t(uiTotal >> 8),
                                   uint8_t(uiTotal),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   uint8_t(usType >> 8),
                                   uint8_t(usType)};
    Packet.insert(Packet.end(), pPayload, pPayload + uLength);
    Packet.push_back(0);
    return Packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int MAX_OPERATIONS = 64;
    static const std::vector<uint8_t> Pattern(0x10000, 0x5A);
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    CRecordingHandler Handler;
    tvx::SecureSession Session;
    Session.SetHandler(&Handler);
    auto Deliver = [&](const std::vector<uint8_t>& Packet)
    {
        Handler.m_iPayload = int32_t(Packet.size()) - tvx::SECURE_PACKET_OVERHEAD;
        Session.ReceiveSecurePacket(Packet.data(), int32_t(Packet.size()));
        TVX_FUZZ_CHECK(Session.GetKeySize() >= 0 && Session.GetKeySize() <= tvx::SECURE_KEY_STREAM_SIZE);
    };
    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        switch (Input.Byte() % 5)
        {
            case 0:
            {
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                Deliver(std::vector<uint8_t>(pBytes, pBytes + uLength));
                break;
            }
            case 1:
            {
                const uint16_t usType = Input.Word();
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                Deliver(MakePacket(usType, pBytes, uLength));
                break;
            }
            case 2:
            {
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word() % 512, &uLength);
                // Encrypted as a peer would, under the key this session sent.
                const size_t uBlank = Handler.m_KeyRequest.find(' ');
                std::string Cipher(reinterpret_cast<const char*>(pBytes), uLength);
                if (uBlank != std::string::npos)
                {
                    const tvx::DecimalRsaKey Key{tvx::BigInt(Handler.m_KeyRequest.substr(0, uBlank)),
                                                 tvx::BigInt(Handler.m_KeyRequest.substr(uBlank + 1))};
                    Cipher = tvx::RsaEncryptText(Cipher, Key);
                }
                Deliver(MakePacket(tvx::SecureKeyConfirm, reinterpret_cast<const uint8_t*>(Cipher.data()),
                                   Cipher.size()));
                break;
            }
            case 3:
            {
                const int32_t iLength = Input.Word();
                Session.SendSecurePacket(Pattern.data(), iLength);
                break;
            }
            default:
                Session.Reset();
                TVX_FUZZ_CHECK(Session.GetKeySize() == 0 && !Session.HasStoredData());
                break;
        }
    }
    return 0;
}
