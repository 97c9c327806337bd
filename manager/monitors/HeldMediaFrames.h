// CHeldMediaFrames: holds a device's media pieces of one frame until the frame's last piece, so
// that the whole frame leaves for its monitors together (CMonitorMediaFanOut then sends it as one
// segmented send per monitor rather than one send per piece). A device writes a frame's pieces
// back to back, and a monitor can use a frame only whole, so holding its first pieces delays
// nothing a monitor could use.
//
// Contract: Take gets every media packet of a device that goes to monitors, in the order the
// device sent them, with the monitors it goes to, and hands what is due to Send, in order: a piece
// that continues the device's held frame (same media type and channel, the next sequence number,
// the same monitors, no first-piece flag) joins it, and the frame goes with its last piece or once
// it holds MAX_PIECES; anything else first lets the held frame go, then starts holding when it is
// a frame's first piece and not its last, or goes at once. SendStale lets go every frame held since
// the call before (a device that stopped mid-frame; called once a second, so nothing waits more
// than two calls' time) and forgets devices that held nothing since then; SendDevice lets go the
// frame one device holds (before that device's message or packet reaches its monitors, so that it
// never overtakes the device's media); SendAll lets go every held frame (at stop). Send runs under the
// device's own lock, so one device's frames go in order whichever thread lets them go, and different devices
// never wait for each other.
//
// Threads: any; Send on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "manager/monitors/MonitorMediaFanOut.h"

namespace tvx
{

struct SBinaryPacketFields;
struct SMediaPacketDescriptor;

class CHeldMediaFrames
{
public:
    using FSend = std::function<void(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                     const int32_t* piMonitors, size_t uMonitors)>;
    static constexpr size_t MAX_PIECES = CMonitorMediaFanOut::MAX_PIECES;

    explicit CHeldMediaFrames(FSend Send);
    CHeldMediaFrames(const CHeldMediaFrames&) = delete;
    CHeldMediaFrames& operator=(const CHeldMediaFrames&) = delete;

    void Take(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
              std::vector<int32_t>&& Monitors);
    void SendStale();
    void SendDevice(uint32_t uiDeviceId);
    void SendAll();

    // Devices with an entry (for tests).
    size_t GetDeviceCount();

private:
    struct SDevice
    {
        std::mutex m_Lock;
        std::vector<SBinaryPacketFields*> m_Packets; // guarded by m_Lock, as the rest
        std::vector<int32_t> m_Monitors;
        int32_t m_iMediaType = 0;
        int32_t m_iChannel = 0;
        uint32_t m_uiNextSequence = 0;
        // A frame is under way (its pieces so far held, or sent in parts of MAX_PIECES).
        bool m_bOpen = false;
        // Under way over a call of SendStale; took a packet since the last call.
        bool m_bStale = false;
        bool m_bUsed = false;
    };

    // Lets the held frame go; the caller holds Device.m_Lock.
    void SendHeld(SDevice& Device);

    FSend m_Send;
    std::mutex m_Lock;
    std::unordered_map<uint32_t, std::shared_ptr<SDevice>> m_Devices; // guarded by m_Lock
};

} // namespace tvx
