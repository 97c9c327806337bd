// SRecordingsList: the recordings that are running on a device or a server (identifier, device, video
// and audio channel, started by a user or by a rule); part of the device status and of maintenance
// messages.
//
// Contract: Sync takes or creates "tvx:Recordings" in the element it is given and exchanges one
// "tvx:Recording" per entry; reading rebuilds the list in document order, and an entry's item that
// the element lacks keeps the entry's initial value (identifier and device 0, channels -1, automatic).
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/XmlElement.h"

namespace tvx
{

struct SRecordingEntry
{
    int32_t m_iIdentifier = 0;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    bool m_bManual = false;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SRecordingEntry& Other) const = default;
};

struct SRecordingsList
{
    std::vector<SRecordingEntry> m_Recordings;

    bool Sync(const XmlElement& Element, bool bWrite);
    // The identifier of the first recording of that device and channels (a manual one when
    // bManualOnly is set); -1 when there is none.
    int32_t FindRecording(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                          bool bManualOnly) const;
    bool operator==(const SRecordingsList& Other) const = default;
};

} // namespace tvx
