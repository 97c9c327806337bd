// SecureSession: the product's light secure packet scheme. Two peers run a four-packet handshake
// (connection request 1, key request 3 with an RSA public key as decimal text, key confirmation 4
// with the key stream's size, x and m encrypted under that key, connection confirmation 2), derive
// the same key stream of up to 1024 bytes by repeated modular squaring, and exchange data packets
// (129) whose payload is XOR-ed with the stream and summed into a 16-bit checksum.
//
// Packet: CE ED, version 1, total length (u32, n + 17), checksum (u16, data packets only), flags
// (u16, bit 0: the sender's key position was 0), three reserved bytes, content type (u16), the n
// payload bytes, one trailing byte; all big-endian.
//
// NOT CONFIDENTIAL: x lies below 2^13 and m below 2^18, so the whole key stream is found in at
// most 2^23 tries from one data packet; the checksum is no integrity check. The scheme only keeps
// the peers' wire format; no login, access decision or status may treat it as a secure link.
//
// Contract: the session knows nothing of sockets: it builds each packet in its own buffer and hands
// it to its ISecureSessionHandler, and it is fed whole received packets. Application data sent
// before the handshake is done is stored (ten slots, a ring) and sent once it is. Numbers from the
// peer are checked before any arithmetic (a key request's modulus of 512 to 4,096 bits with a small
// odd exponent, a key confirmation's size of 1 to 1,024 with m of 2 to 32 bits); a packet that
// fails those checks, or an oversized packet either way, goes to ReportError, after which the owner
// fails the connection. Packets shorter than their 17 fixed bytes are dropped undecoded, and
// payload texts are read within the packet whether or not they end with their zero byte.
//
// Threads: no lock of its own; the owner calls it under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/BigInt.h"

namespace tvx
{

class ILogger;
class ISecureSessionHandler;
struct DecimalRsaKeyPair;

enum ESecureContentType : uint16_t
{
    SecureConnectionRequest = 1,
    SecureConnectionConfirm = 2,
    SecureKeyRequest = 3,
    SecureKeyConfirm = 4,
    SecureEncryptedData = 129,
};

// Fixed bytes of every packet: the 16-byte header and the trailing byte.
constexpr int32_t SECURE_PACKET_OVERHEAD = 17;
constexpr int32_t SECURE_PACKET_HEADER_SIZE = 16;
// The largest packet either way.
constexpr int32_t SECURE_MAX_PACKET_SIZE = 0x20000;
constexpr int32_t SECURE_KEY_STREAM_SIZE = 1024;
constexpr int SECURE_STORE_SLOTS = 10;
// Bounds of the peer's numbers.
constexpr int SECURE_MIN_PEER_MODULUS_BITS = 512;
constexpr int SECURE_MAX_PEER_MODULUS_BITS = 4096;
constexpr int SECURE_MAX_PEER_EXPONENT_BITS = 32;
constexpr int SECURE_MAX_KEY_MODULUS_BITS = 32;

// One more piece of a payload, sent behind the first.
struct SSecurePayloadPiece
{
    const uint8_t* m_pData;
    int32_t m_iLength;
};

class SecureSession
{
public:
    SecureSession();
    ~SecureSession();
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    void SetHandler(ISecureSessionHandler* pHandler) { m_pHandler = pHandler; }
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    // While pTarget is set, a data packet's payload of at most iCapacity bytes is decoded straight
    // into it (and handed to DeliverData there) instead of into the session's own buffer.
    void SetDeliveryTarget(uint8_t* pTarget, int32_t iCapacity)
    {
        m_pbyTarget = pTarget;
        m_iTargetCapacity = pTarget != nullptr ? iCapacity : 0;
    }

    // Back to stage 1 with nothing stored and no key stream; x, m and the key pair stay.
    void Reset();
    // Sends application data (the first piece, then iPieces more) or stores it until the
    // handshake is done, starting the handshake when nothing is stored yet.
    void SendSecurePacket(const void* pData, int32_t iLength, const SSecurePayloadPiece* pPieces = nullptr,
                          int iPieces = 0);
    // Handles one whole received packet of iLength bytes.
    void ReceiveSecurePacket(const uint8_t* pbyBuffer, int32_t iLength);

    // Whether application data waits in the store for the handshake.
    bool HasStoredData() const { return m_iStoreCount > 0; }
    int GetStage() const { return m_iStage; }
    int32_t GetKeySize() const { return m_iKeySize; }

    // Fills pbyKey with iSize bytes of the stream from x and m (key byte i: the three lowest
    // decimal digits of the i-th square, cut to 8 bits).
    static void MakeKeyStream(int32_t iSize, const BigInt& X, const BigInt& M, uint8_t* pbyKey);

private:
    void SetXKey(int32_t iSize, const BigInt& X, const BigInt& M);
    void MakeKeyParameters();
    // Starts a packet of the type in the output buffer with room for iPayload bytes.
    uint8_t* BeginPacket(uint16_t usType, int32_t iPayload);
    void MakeBarePacket(uint16_t usType);
    void MakeTextPacket(uint16_t usType, const std::string& Text);
    void EncodeBuffer(const uint8_t* pData, int32_t iLength, const SSecurePayloadPiece* pPieces, int iPieces);
    void DecodeBuffer(const uint8_t* pbyPacket, int32_t iLength);
    // XORs n bytes with the key from iPosition (advanced, wrapping at the key size) and adds the
    // plain bytes (the output's when bSumOutput) to uiChecksum; answers n. The key size is not 0.
    int32_t XorWithKey(const uint8_t* pIn, int32_t n, uint8_t* pOut, int32_t& iPosition, bool bSumOutput,
                       uint32_t& uiChecksum) const;
    void SendPacket(bool bHandshake);
    bool StorePacket(const uint8_t* pData, int32_t iLength, const SSecurePayloadPiece* pPieces, int iPieces);
    void HandleKeyRequest(const uint8_t* pbyPayload, int32_t iLength);
    void HandleKeyConfirmation(const uint8_t* pbyPayload, int32_t iLength);
    void HandleConnectionConfirmation();
    void Inform(const char* szText);
    void Fail(const char* szText);

    uint32_t m_uiSeed;
    BigInt m_X;
    BigInt m_M;
    int32_t m_iKeySize = 0;
    uint8_t m_abyKey[SECURE_KEY_STREAM_SIZE];
    int32_t m_iEncodePosition = 0;
    int32_t m_iDecodePosition = 0;
    // The process key pair, taken when a connection request arrives.
    const DecimalRsaKeyPair* m_pKeyPair = nullptr;
    int m_iStage = SecureConnectionRequest;
    ISecureSessionHandler* m_pHandler = nullptr;
    ILogger* m_pLogger = nullptr;
    uint8_t m_byPacketCounter = 0;
    std::unique_ptr<uint8_t[]> m_pbyOutput;
    int32_t m_iOutputLength = 0;
    std::unique_ptr<uint8_t[]> m_pbyInput;
    int32_t m_iInputLength = 0;
    uint8_t* m_pbyTarget = nullptr;
    int32_t m_iTargetCapacity = 0;
    std::vector<uint8_t> m_aStore[SECURE_STORE_SLOTS];
    int m_iStoreCount = 0;
};

} // namespace tvx
