// CManagerPacketSink: the engine as the talk-back chain's packet sink: packets go to the device
// through the protocol manager's SendPacketToDevice.
//
// Contract: made as AutoDeleteThreadObjectImpl<CManagerPacketSink>; holds a reference to the
// manager for as long as it lives.
//
// Threads: any.
#pragma once

#include "control/MediaPacketSink.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"

namespace tvx
{

class CManagerPacketSink : public IMediaPacketSink
{
public:
    explicit CManagerPacketSink(CMessagingProtocolManagement* pManager)
        : m_pManager(pManager)
    {
    }

    bool SendPacketToDevice(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket) override
    {
        return m_pManager && m_pManager->SendPacketToDevice(Descriptor, pPacket);
    }

private:
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
};

} // namespace tvx
