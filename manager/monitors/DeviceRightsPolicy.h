// CDeviceRightsPolicy: the one answer to "may this conversation do this to this device". Routing,
// the server's storage, monitor-message distribution and stream admission ask it; the manager only
// gathers the facts (what kind of conversation asks, its level on the device, whether the device's
// channel holds it, the monitor identifier it was given) and acts on the answer.
//
// Contract: a pure decision over SDeviceRightsQuery, without state and without logging.
// - Work of this process (no conversation) and a conversation this engine opened itself have level
//   8 "Administrative" on every device: the server at the far end of the latter is one this engine
//   chose. Every other conversation has the level the access-rights table gives it.
// - A command and a storage operation need their required level, whatever machine role they claim.
// - Only a conversation that the device's channel holds speaks for the device (messages attributed
//   to it); a conversation that never logged in speaks for no monitor, and a logged-in one routes
//   monitor messages only along a chain that starts with its own monitor identifier.
// - Seeing a device (being told of it, watching its streams) needs level 3 "Aware".
//
// Threads: any thread.
#pragma once

#include <cstdint>

namespace tvx
{

enum EConversationKind : int32_t
{
    // Work of this process itself: no conversation.
    eckLocal = 0,
    // A conversation this engine opened (to a server it chose).
    eckOpenedHere = 1,
    // A conversation a peer opened and on which a user logged in (it has a monitor channel).
    eckLoggedIn = 2,
    // A conversation a peer opened without any login.
    eckAnonymous = 3,
};

enum EDeviceOperation : int32_t
{
    // A device command of a type, executed by or routed to the device.
    edoCommand = 0,
    // An operation on the server's own storage, executed here.
    edoStorage = 1,
    // A message attributed to the device (its texts, answers, statistics, headers).
    edoSpeakForDevice = 2,
    // A monitor message that travels on along its chain.
    edoRouteMonitorMessage = 3,
    // Being told of the device and watching its streams.
    edoSeeDevice = 4,
};

struct SDeviceRightsQuery
{
    EConversationKind m_eckKind = eckAnonymous;
    // The conversation's level on the device from the access-rights table (ignored for the
    // conversations that have level 8 by their kind).
    int32_t m_iTableLevel = 1;
    // The level the operation needs (commands and storage).
    int32_t m_iRequiredLevel = 8;
    // The device's channel holds the conversation.
    bool m_bHeldByDevice = false;
    // The monitor identifier this engine gave the conversation (0: none) and the first identifier
    // of the message's chain (0: an empty chain).
    int32_t m_iOwnMonitorID = 0;
    int32_t m_iChainFirstID = 0;
};

class CDeviceRightsPolicy
{
public:
    // The conversation's effective level on the device.
    static int32_t GetLevel(const SDeviceRightsQuery& Query);
    static bool IsAllowed(EDeviceOperation edoOperation, const SDeviceRightsQuery& Query);
};

} // namespace tvx
