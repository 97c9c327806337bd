// A connection for reader tests: it hands out prepared chunks, one chunk per receive at most, as a
// TCP connection hands out what has arrived, and counts what is asked of it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/Connection.h"

namespace tvx
{

class CScriptedConnection : public IConnection
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
    int Receive(void* pDestination, int iCapacity) override
    {
        ++m_iReceives;
        if (m_Chunks.empty() || iCapacity <= 0)
        {
            return 0;
        }
        std::string& Chunk = m_Chunks.front();
        size_t uCount = std::min(Chunk.size(), static_cast<size_t>(iCapacity));
        std::memcpy(pDestination, Chunk.data(), uCount);
        Chunk.erase(0, uCount);
        if (Chunk.empty())
        {
            m_Chunks.pop_front();
        }
        return static_cast<int>(uCount);
    }
    int GetConnectionState() override { return ecsOpen; }
    int Reconnect() override { return errCannotReopen; }
    int GetReadQueueState() override
    {
        return m_Chunks.empty() ? erqsOpenNothingSignalled : erqsOpenDataSignalled;
    }
    int GetAvailableReadQueueLength() override
    {
        return m_Chunks.empty() ? 0 : static_cast<int>(m_Chunks.front().size());
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaximumWriteQueueLength() override { return 1 << 20; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }

    // Adds the text cut into pieces of uPiece bytes (0: one piece).
    void Add(const std::string& Text, size_t uPiece = 0)
    {
        if (uPiece == 0)
        {
            uPiece = Text.size();
        }
        for (size_t i = 0; i < Text.size(); i += uPiece)
        {
            m_Chunks.push_back(Text.substr(i, uPiece));
        }
    }

    std::deque<std::string> m_Chunks;
    int m_iReceives = 0;
    int m_iDisconnects = 0;
};

using CScriptedConnectionObject = AutoDeleteSimpleObjectImpl<CScriptedConnection>;

} // namespace tvx
