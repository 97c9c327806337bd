// CGuestMonitorAdmission: how a guest viewer comes to watch a device: its stream name is parsed,
// its user's right on the device checked, the device's channels checked against the configuration,
// and the guest made, registered and bound to the conversation; starting and stopping sends the
// device the stream commands whose filter adds the guest to (or takes it from) the media streams,
// and a start gives the distribution the codec headers of streams that already run.
//
// Contract: Add answers 0 with the guest in Holder, 1 when the name, the device or its channels do
// not allow a guest, 2 when the conversation's user lacks the passive level on the device. The
// guest holds the conversation, the conversation the guest's output buffer.
//
// Threads: the polling thread serving the conversation.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
struct SStreamSourceIdentifier;

class CGuestMonitorAdmission
{
public:
    static constexpr int32_t ADDED = 0;
    static constexpr int32_t REFUSED = 1;
    static constexpr int32_t ACCESS_DENIED = 2;
    // The passive access level a guest needs on the device.
    static constexpr int32_t GUEST_ACCESS_LEVEL = 5;

    static int32_t Add(CMessagingProtocolManagement& Manager, CMessagingConnectionContext* pContext,
                       const std::string& Name, CStickyPtr<CGuestMonitorChannel>& Holder);
    // Whether the stream name names a device and at least one of its tracks.
    static bool Parse(const std::string& Name, SStreamSourceIdentifier& Identifier);
    // Makes and registers the guest of a parsed name, bound to no conversation and unnamed (no
    // access check: the caller decided); ADDED with the guest in Holder, or REFUSED.
    static int32_t Make(CMessagingProtocolManagement& Manager, const SStreamSourceIdentifier& Identifier,
                        CStickyPtr<CGuestMonitorChannel>& Holder);
    static void SetStreaming(CMessagingProtocolManagement& Manager, CMessagingConnectionContext* pContext,
                             CGuestMonitorChannel* pGuest, bool bStart);
};

} // namespace tvx
