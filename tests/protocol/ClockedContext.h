// CClockedContext: a connection context that lives on a test's virtual clock. Its round trips
// (datagram message acknowledgements, pings) are timed on that clock and the packet streams it
// makes read it too, so that a test decides when time passes. One class for every test binary
// that needs it: two classes of this name with different overrides would share one vtable.
//
// Threads: as CMessagingConnectionContext; the clock is read, never written, by the context.
#pragma once

#include <cstdint>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/PacketStreamHarness.h"

namespace tvx::test
{

class CClockedContext : public CMessagingConnectionContext
{
public:
    explicit CClockedContext(const CVirtualClock* pClock)
        : m_pClock(pClock)
    {
    }
    uint64_t ReadRoundTripClock() override { return m_pClock->m_uiNow; }
    CBiPacketStream* CreatePacketStreamObject() override { return new CHarnessStreamObject(m_pClock); }

private:
    const CVirtualClock* m_pClock;
};

using CClockedContextObject = AutoDeleteThreadObjectImpl<CClockedContext>;

} // namespace tvx::test
