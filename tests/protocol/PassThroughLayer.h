// A secure layer for tests that passes every byte through both ways, so that a test sees where it
// sits in a context's link stack: it records its role and inner connection and counts its session
// resets. Made with a one-byte handshake, it takes the first byte it reads as its whole handshake
// (the byte that asked for the layer). CPassThroughLayerFactory makes such layers and keeps them.
//
// Threads: one context's threads at a time, as a real layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/SecureLayersFactory.h"

namespace tvx::test
{

class CPassThroughLayer : public ISecureConnectionLayer
{
public:
    explicit CPassThroughLayer(bool bOneByteHandshake = false)
        : m_bHandshakeDone(!bOneByteHandshake)
    {
    }

    void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader) override
    {
        m_pInner = pInner;
        m_pReader = pReader;
    }
    void SetLogger(ILogger*) override {}
    void SetServerRole(bool bServer) override { m_bServer = bServer; }
    void SetOption(uint8_t) override {}
    void SetTargetHost(const char* szHost) override { m_sTargetHost = szHost; }
    void SetOwnerReconnects(bool) override {}
    void ResetSession() override { ++m_iResets; }
    void GetDescription(std::string& Description) override { Description = "Pass-through"; }
    void Disconnect() override
    {
        if (m_pInner != nullptr)
            m_pInner->Disconnect();
    }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        return m_pInner->Send(pData, iLength, pHandler);
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        if (!m_bHandshakeDone && m_pReader->Skip(1, true) == 1)
            m_bHandshakeDone = true;
        return m_bHandshakeDone ? m_pReader->Read(pDestination, iCapacity, false) : 0;
    }
    int GetConnectionState() override { return m_pInner->GetConnectionState(); }
    int Reconnect() override { return m_pInner->Reconnect(); }
    int GetReadQueueState() override { return m_pReader->GetReadQueueState(); }
    int GetAvailableReadQueueLength() override { return m_pReader->GetAvailableReadQueueSize(); }
    int GetAvailableWriteQueueLength() override { return m_pInner->GetAvailableWriteQueueLength(); }
    int GetMaximumWriteQueueLength() override { return m_pInner->GetMaximumWriteQueueLength(); }
    uint64_t GetOldestQueuedDataTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasReceiveTimeoutElapsed(int64_t) override { return false; }

    IConnection* m_pInner = nullptr;
    CBufferedConnectionReader* m_pReader = nullptr;
    bool m_bServer = false;
    std::string m_sTargetHost;
    int m_iResets = 0;

private:
    bool m_bHandshakeDone;
};

// Makes a pass-through layer for every secure connection or session asked for; m_Made holds them
// in the order made.
class CPassThroughLayerFactory : public ISecureLayersFactory
{
public:
    explicit CPassThroughLayerFactory(bool bOneByteHandshake = false)
        : m_bOneByteHandshake(bOneByteHandshake)
    {
    }
    ISecureConnectionLayer* CreateSecureInternetConnection() override { return Make(); }
    ISecureConnectionLayer* CreateStdSecureSession() override { return Make(); }

    std::vector<CStickyPtr<CPassThroughLayer>> m_Made;

private:
    ISecureConnectionLayer* Make()
    {
        auto* pLayer = new AutoDeleteThreadObjectImpl<CPassThroughLayer>(m_bOneByteHandshake);
        m_Made.emplace_back(pLayer);
        return pLayer;
    }

    bool m_bOneByteHandshake;
};

} // namespace tvx::test
