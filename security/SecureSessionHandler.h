// ISecureSessionHandler: the calls of a secure packet session to its owner, which moves the
// session's packets over a connection and receives the decoded data and the session's texts.
//
// Contract: SendSessionData hands over one whole packet (bHandshake for handshake packets and data
// flushed from the store) and answers the transport's result (the length when all was taken);
// the bytes are valid only during the call. DeliverData gives the payload of one received data
// packet (0 bytes for a packet that failed its checksum), in the session's delivery target when one
// is set and the payload fits it, else in the session's buffer, valid until the session is handed
// the next packet or reset. ReportError
// marks a fault after which the owner treats the connection as failed; LogInformation is a notice.
//
// Threads: called on the thread that calls into the session, under the owner's lock.
#pragma once

#include <cstdint>

namespace tvx
{

class ISecureSessionHandler
{
public:
    virtual int SendSessionData(const uint8_t* pData, int32_t iLength, bool bHandshake) = 0;
    virtual void DeliverData(const uint8_t* pData, int32_t iLength) = 0;
    virtual void LogInformation(const char* szText) = 0;
    virtual void ReportError(const char* szText) = 0;

protected:
    virtual ~ISecureSessionHandler() = default;
};

} // namespace tvx
