// STalkBackChain: the control's talk-back record: the device and audio-out channel the microphone
// goes to, the sound input device, whether talk-back is selected, and the manager through which
// its packets would leave.
//
// Contract: Shutdown drops the manager reference; the record holds one while it has a manager.
//
// Threads: the control's user-interface thread.
#pragma once

#include <cstdint>

#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"

namespace tvx
{

struct STalkBackChain
{
    CStickyPtr<CMessagingProtocolManagement> m_Manager;
    int32_t m_iSoundInputDevice = 0;
    int32_t m_iDeviceID = 0;
    int32_t m_iAudioOutChannel = -1;
    bool m_bSelected = false;

    void Shutdown() { m_Manager = nullptr; }
};

} // namespace tvx
