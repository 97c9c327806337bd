// Helpers of the secure session's tests: an in-memory transport pair that records what is sent and
// can refuse or limit it, sessions made the way the engine makes them, and a record sealer that
// builds records of any body under the client's keys (to hand a session records it would never
// make itself).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/Hmac.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"
#include "security/AESCipher.h"
#include "security/IBlockEncoder.h"
#include "security/StdSecureSession.h"
#include "security/TlsPseudoRandom.h"
#include "transport/InternetConnection.h"

namespace tvx::test
{

// One end of an in-memory byte pipe. Send delivers a whole block to the other end (or refuses it);
// every block sent is kept with the handler it came with.
class CPipeEnd : public IInternetConnection
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        if (m_bRefuse)
            return 0;
        std::string Block(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        m_Sent.push_back(Block);
        m_Handlers.push_back(pHandler);
        if (m_pPeer != nullptr)
            m_pPeer->m_Inbound += Block;
        return iLength;
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        const size_t n = std::min(m_Inbound.size(), static_cast<size_t>(iCapacity));
        memcpy(pDestination, m_Inbound.data(), n);
        m_Inbound.erase(0, n);
        return static_cast<int>(n);
    }
    int GetConnectionState() override { return ecsOpen; }
    int Reconnect() override
    {
        ++m_iReconnects;
        return errConnecting;
    }
    int GetReadQueueState() override
    {
        return m_Inbound.empty() ? erqsOpenNothingSignalled : erqsOpenDataSignalled;
    }
    int GetAvailableReadQueueLength() override { return static_cast<int>(m_Inbound.size()); }
    int GetAvailableWriteQueueLength() override { return m_iRoom; }
    int GetMaximumWriteQueueLength() override { return 1 << 20; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasReceiveTimeoutElapsed(int64_t) override { return false; }

    CPipeEnd* m_pPeer = nullptr;
    std::string m_Inbound;
    std::vector<std::string> m_Sent;
    std::vector<IDataTransportHandler*> m_Handlers;
    bool m_bRefuse = false;
    int m_iRoom = 1 << 20;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
};

using CPipeEndObject = AutoDeleteSimpleObjectImpl<CPipeEnd>;
using CSessionObject = AutoDeleteThreadObjectImpl<CStdSecureSession>;

// A session over pTransport, set up as the connection context sets one up.
inline CStickyPtr<CStdSecureSession> MakeSession(IConnection* pTransport, bool bServer, ILogger* pLogger)
{
    CStickyPtr<CStdSecureSession> Session(new CSessionObject());
    Session->SetLogger(pLogger);
    Session->SetServerRole(bServer);
    Session->SetConnection(pTransport, new CBufferedConnectionReader(pTransport, DEFAULT_READER_BUFFER_SIZE));
    return Session;
}

// Fixed key material of the tests.
struct STestKeys
{
    uint8_t m_abyClientRandom[TLS_RANDOM_SIZE];
    uint8_t m_abyServerRandom[TLS_RANDOM_SIZE];
    uint8_t m_abyMaster[TLS_MASTER_SECRET_SIZE];
    STestKeys()
    {
        for (int i = 0; i < TLS_RANDOM_SIZE; ++i)
        {
            m_abyClientRandom[i] = static_cast<uint8_t>(i);
            m_abyServerRandom[i] = static_cast<uint8_t>(0x80 + i);
        }
        for (int i = 0; i < TLS_MASTER_SECRET_SIZE; ++i)
            m_abyMaster[i] = static_cast<uint8_t>(0x40 ^ (i * 7));
    }
    std::vector<uint8_t> KeyBlock(size_t n) const
    {
        uint8_t abySeed[2 * TLS_RANDOM_SIZE];
        memcpy(abySeed, m_abyServerRandom, TLS_RANDOM_SIZE);
        memcpy(abySeed + TLS_RANDOM_SIZE, m_abyClientRandom, TLS_RANDOM_SIZE);
        std::vector<uint8_t> Block(n);
        TlsPrf(m_abyMaster, sizeof(m_abyMaster), "key expansion", abySeed, sizeof(abySeed), Block.data(), n);
        return Block;
    }
};

// Builds TLS 1.0 AES-128 records from the client's side with bodies of the test's making: the
// plaintext body (data, MAC, padding) is given whole, or made right from data and a padding count.
class CClientRecordSealer
{
public:
    explicit CClientRecordSealer(const STestKeys& Keys)
        : m_KeyBlock(Keys.KeyBlock(104))
    {
        m_pEncoder.reset(CAESCipher(16).CreateEncoder());
        m_pEncoder->SetKey(m_KeyBlock.data() + 40, m_KeyBlock.data() + 72);
        m_Mac.SetHash(&g_Sha1HashDescriptor);
        m_Mac.SetKey(20, m_KeyBlock.data());
    }
    // Data, its MAC under the next sequence number and iPadding + 1 bytes of value iPadding.
    std::vector<uint8_t> Body(uint8_t byType, const std::string& Data, int iPadding)
    {
        uint8_t abyHead[13] = {};
        for (int i = 0; i < 8; ++i)
            abyHead[i] = static_cast<uint8_t>(m_ui64Sequence >> (56 - 8 * i));
        abyHead[8] = byType;
        abyHead[9] = 3;
        abyHead[10] = 1;
        abyHead[11] = static_cast<uint8_t>(Data.size() >> 8);
        abyHead[12] = static_cast<uint8_t>(Data.size());
        std::vector<uint8_t> Out(Data.begin(), Data.end());
        uint8_t abyMac[20];
        m_Mac.Update(sizeof(abyHead), abyHead);
        m_Mac.Update(Data.size(), Data.data());
        m_Mac.Final(20, abyMac);
        Out.insert(Out.end(), abyMac, abyMac + 20);
        Out.insert(Out.end(), static_cast<size_t>(iPadding) + 1, static_cast<uint8_t>(iPadding));
        return Out;
    }
    // The record of a body (encrypted in whole blocks; a trailing part of a block is sent as it is).
    std::string Seal(uint8_t byType, std::vector<uint8_t> Body)
    {
        const size_t nWhole = Body.size() / 16 * 16;
        m_pEncoder->Process(Body.data(), Body.data(), nWhole);
        ++m_ui64Sequence;
        std::string Record = {static_cast<char>(byType), 3, 1, static_cast<char>(Body.size() >> 8),
                              static_cast<char>(Body.size() & 0xFF)};
        Record.append(reinterpret_cast<const char*>(Body.data()), Body.size());
        return Record;
    }
    std::string SealData(uint8_t byType, const std::string& Data)
    {
        return Seal(byType, Body(byType, Data, static_cast<int>(15 - (Data.size() + 20) % 16)));
    }

    std::vector<uint8_t> m_KeyBlock;

private:
    std::unique_ptr<IBlockEncoder> m_pEncoder;
    HmacContext m_Mac;
    uint64_t m_ui64Sequence = 0;
};

} // namespace tvx::test
