// CGuestMonitorTermination: the end of a guest viewer's conversation (its connection ended, or an
// RTSP TEARDOWN): the guest leaves the registry and the targets of every media stream, a stream
// left without targets is stopped at the device, and the conversation forgets the guest and its
// output buffer.
//
// Contract: the conversation's guest is the one its RTSP session number names (0: none); after
// End the number is 0. Ending a conversation that has no guest does nothing and answers false.
//
// Threads: the polling thread serving the conversation.
#pragma once

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

class CGuestMonitorTermination
{
public:
    static bool End(CMessagingProtocolManagement& Manager, CMessagingConnectionContext* pContext);
};

} // namespace tvx
