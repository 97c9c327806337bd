/*
 * Turns reads, writes and state queries of a stream connection into calls on one CFileAccess that
 * is either borrowed or owned. AttachFile and OpenFile choose the source, and the ownership flag
 * then decides whether Disconnect closes the file or merely forgets it, and whether Reconnect may
 * reopen it. A byte counter follows the file position, because Receive derives its place in the
 * key from it.
 */
#include "foundation/FileConnection.h"

#include <climits>

#include "foundation/FileAccess.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{

CFileConnection::CFileConnection()
    : m_pFile(nullptr)
    , m_pKey(nullptr)
    , m_ui64ByteCounter(0)
    , m_uiKeyLength(0)
    , m_iOpenMode(0)
    , m_bOwnsFile(false)
    , m_bShare(false)
{
}

CFileConnection::~CFileConnection()
{
    DropOwnedFile();
}

void CFileConnection::DropOwnedFile()
{
    // An attached file's pointer is left as it is; both callers overwrite it straight afterwards.
    if (m_bOwnsFile)
    {
        delete m_pFile;
        m_pFile = nullptr;
        m_bOwnsFile = false;
    }
}

bool CFileConnection::HasOpenFile() const
{
    return m_pFile != nullptr && m_pFile->IsOpen();
}

void CFileConnection::Disconnect()
{
    if (m_bOwnsFile)
    {
        if (m_pFile != nullptr)
        {
            // The closed object is kept along with its path and mode, which is what lets Reconnect
            // open it again.
            m_pFile->Close();
        }
    }
    else
    {
        m_pFile = nullptr;
    }
}

int CFileConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    if (m_pFile == nullptr)
    {
        return -1;
    }
    int iWritten = iLength > 0 ? m_pFile->Write(pData, iLength) : 0;
    if (iWritten > 0)
    {
        m_ui64ByteCounter += static_cast<uint64_t>(iWritten);
    }
    if (pHandler != nullptr)
    {
        // The handler is told even when nothing was written; its last argument is 1 after a short
        // or failed write.
        pHandler->HandleDataTransport(pData, iLength, iWritten < iLength ? 1 : 0);
    }
    return iWritten;
}

int CFileConnection::Receive(void* pDestination, int iCapacity)
{
    if (m_pFile == nullptr)
    {
        return -1;
    }
    if (iCapacity <= 0)
    {
        return 0;
    }
    int iReceived = m_pFile->Read(pDestination, iCapacity);
    if (iReceived <= 0)
    {
        return iReceived;
    }
    if (m_pKey != nullptr && m_uiKeyLength != 0)
    {
        uint8_t* pBytes = static_cast<uint8_t*>(pDestination);
        // Uses the counter before this read is added, which is the offset of the first byte
        // received. With a 5-byte key and a counter of 12, decoding starts at key byte 2.
        uint64_t uiKeyIndex = m_ui64ByteCounter % m_uiKeyLength;
        for (int i = 0; i < iReceived; ++i)
        {
            pBytes[i] ^= m_pKey[uiKeyIndex];
            if (++uiKeyIndex == m_uiKeyLength)
            {
                uiKeyIndex = 0;
            }
        }
    }
    m_ui64ByteCounter += static_cast<uint64_t>(iReceived);
    return iReceived;
}

int CFileConnection::GetConnectionState()
{
    return HasOpenFile() ? ecsOpen : ecsClosed;
}

int CFileConnection::Reconnect()
{
    if (!m_bOwnsFile || m_pFile == nullptr)
    {
        return errCannotReopen;
    }
    if (!m_pFile->Open(m_wsPath.c_str(), m_iOpenMode, m_bShare))
    {
        return errFailed;
    }
    m_ui64ByteCounter = static_cast<uint64_t>(m_pFile->GetPosition());
    return errConnecting;
}

int CFileConnection::GetReadQueueState()
{
    if (!HasOpenFile())
    {
        return erqsClosed;
    }
    int64_t iPosition = m_pFile->GetPosition();
    // Brings the counter back in line with the file, whose position can also be moved through the
    // attached object.
    m_ui64ByteCounter = static_cast<uint64_t>(iPosition);
    return iPosition >= m_pFile->GetSize() ? erqsOpenNothingSignalled : erqsOpenDataSignalled;
}

int CFileConnection::GetAvailableReadQueueLength()
{
    if (!HasOpenFile())
    {
        return 0;
    }
    int64_t iLeft = m_pFile->GetSize() - m_pFile->GetPosition();
    if (iLeft <= 0)
    {
        return 0;
    }
    // With 3 GiB left the answer is INT_MAX, as the 64-bit difference does not fit an int.
    return iLeft > INT_MAX ? INT_MAX : static_cast<int>(iLeft);
}

int CFileConnection::GetAvailableWriteQueueLength()
{
    return HasOpenFile() ? -1 : 0;
}

int CFileConnection::GetMaximumWriteQueueLength()
{
    return HasOpenFile() ? -1 : 0;
}

void CFileConnection::AttachFile(CFileAccess* pFile)
{
    DropOwnedFile();
    m_pFile = pFile;
    m_ui64ByteCounter = pFile != nullptr ? static_cast<uint64_t>(pFile->GetPosition()) : 0;
}

bool CFileConnection::OpenFile(const wchar_t* wszPath, int iMode, bool bShare)
{
    DropOwnedFile();
    m_pFile = new CFileAccess();
    // Ownership is set before the open is tried, so after a failure the object is still deleted
    // later and Reconnect can retry the same path.
    m_bOwnsFile = true;
    m_wsPath = wszPath != nullptr ? wszPath : L"";
    m_iOpenMode = iMode;
    m_bShare = bShare;
    m_ui64ByteCounter = 0;
    return m_pFile->Open(m_wsPath.c_str(), iMode, bShare);
}

void CFileConnection::SetKey(const uint8_t* pKey, uint32_t uiKeyLength)
{
    m_pKey = pKey;
    // A null key forces the length to 0, and Receive skips the modulo for a zero length.
    m_uiKeyLength = pKey != nullptr ? uiKeyLength : 0;
}

} // namespace tvx
