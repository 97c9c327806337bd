// CRecordMac: the 20-byte MAC of one direction of a secure session's records, SHA-1 based:
// HMAC-SHA1 over sequence, type, version and length for TLS 1.0, the SSL 3.0 record MAC (SHA-1 with
// 40-byte pads) for SSL 3.0.
//
// Contract: SetSecret keys it with the 20-byte MAC secret of its direction and the protocol minor
// (0 SSL 3.0, 1 TLS 1.0); Compute MACs a plaintext of public length. CheckRecord opens the check of a
// decrypted record body of L bytes whose plaintext length depends on a padding count the peer chose:
// it checks the padding (in TLS 1.0 every padding byte must equal the count), computes the MAC over
// an amount of data that does not depend on the count and compares it with the MAC found in the
// body, all in constant time, and only then reports the outcome. L must be at least 21.
//
// Threads: one session's thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Sha1.h"

namespace tvx
{

constexpr size_t RECORD_MAC_SIZE = 20;

// What CheckRecord found; the plaintext length is valid only when both flags are set.
struct SRecordCheck
{
    bool m_bPaddingValid;
    bool m_bMacValid;
    size_t m_nPlaintextLength;
    // The padding count as the body gives it (the last byte), for the log.
    uint8_t m_byPadding;
};

class CRecordMac
{
public:
    CRecordMac() = default;
    ~CRecordMac();
    CRecordMac(const CRecordMac&) = delete;
    CRecordMac& operator=(const CRecordMac&) = delete;

    void SetSecret(const uint8_t* pSecret, int iProtocolMinor);
    // Forgets the secret.
    void Clear();

    void Compute(uint64_t ui64Sequence, uint8_t byType, const uint8_t* pData, size_t n, uint8_t* pMac) const;
    SRecordCheck CheckRecord(uint64_t ui64Sequence, uint8_t byType, const uint8_t* pBody, size_t nBody) const;

private:
    // The MAC input that precedes the data: the length field's value may be secret.
    size_t WritePrefix(uint64_t ui64Sequence, uint8_t byType, uint64_t uiLength, uint8_t* pPrefix) const;
    void FinishOuter(const uint8_t* pInner, uint8_t* pMac) const;

    bool m_bSsl3 = false;
    uint8_t m_byMinor = 1;
    uint8_t m_abySecret[RECORD_MAC_SIZE] = {};
    // TLS 1.0: the HMAC contexts after the key pads; SSL 3.0: unused.
    SSha1Context m_Inner = {};
    SSha1Context m_Outer = {};
};

} // namespace tvx
