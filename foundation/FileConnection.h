// CFileConnection: an open file presented as an IConnection, so that code written for a live
// stream (a buffered reader on top) reads a recording or a history file the same way.
//
// Contract: Receive reads from the file's current position and, when a key is set, XORs each byte
// with the key byte at (file offset of that byte) modulo the key length, so the key runs on over
// the whole file whatever the read sizes. Send writes at the current position. Without a file the
// transfer operations return -1. An attached file stays the caller's; a file opened through
// OpenFile belongs to the connection, which closes it on Disconnect and reopens it on Reconnect.
// The key bytes are not copied and must outlive the connection's use of them.
//
// Threads: no lock; one thread at a time, its owner guarding it. The final class is made by
// AutoDeleteThreadObjectImpl or AutoDeleteSimpleObjectImpl, which add the reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Connection.h"

namespace tvx
{

class CFileAccess;

class CFileConnection : public IConnection
{
public:
    CFileConnection();
    ~CFileConnection() override;
    CFileConnection(const CFileConnection&) = delete;
    CFileConnection& operator=(const CFileConnection&) = delete;

    // IDisconnectable: closes an owned file, forgets an attached one.
    void Disconnect() override;
    // ILink: nothing is ever queued.
    int GetCurrentWriteQueueLength() override { return 0; }
    // IConnection.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pDestination, int iCapacity) override;
    // 3 (open) with an open file, else 1 (closed).
    int GetConnectionState() override;
    // 0 reopened, 1 failed to reopen an owned file, 2 the file is not the connection's own.
    int Reconnect() override;
    // 2 without an open file; 3 at or past the end; 4 with bytes left.
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaximumWriteQueueLength() override;
    uint64_t GetOldestQueuedDataTime() override { return 0; }

    // Takes an open file as the source without owning it; drops a file the connection owned.
    void AttachFile(CFileAccess* pFile);
    // Opens a file of the connection's own (CFileAccess modes); remembered for Reconnect.
    bool OpenFile(const wchar_t* wszPath, int iMode, bool bShare);
    // Applies pKey (uiKeyLength bytes, not copied) to received bytes; a null key or length 0
    // turns it off.
    void SetKey(const uint8_t* pKey, uint32_t uiKeyLength);
    // File offset of the next byte.
    uint64_t GetByteCounter() const { return m_ui64ByteCounter; }

private:
    bool HasOpenFile() const;
    void DropOwnedFile();

    CFileAccess* m_pFile;
    const uint8_t* m_pKey;
    uint64_t m_ui64ByteCounter;
    uint32_t m_uiKeyLength;
    int32_t m_iOpenMode;
    std::wstring m_wsPath;
    bool m_bOwnsFile;
    bool m_bShare;
};

} // namespace tvx
