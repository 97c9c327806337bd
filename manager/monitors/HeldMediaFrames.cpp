/*
 * Buffers media pieces per device and passes them on in batches through the callback given at
 * construction. Take decides whether a piece extends the device's open frame, while the three
 * public Send methods push out what is still buffered, all ending in SendHeld. The map's lock
 * covers only finding, copying or erasing entries, and the callback runs after it is released, so
 * a slow send for one device doesn't block lookups for another.
 */
#include "manager/monitors/HeldMediaFrames.h"

#include <utility>

#include "foundation/MediaPacketDescriptor.h"

namespace tvx
{

CHeldMediaFrames::CHeldMediaFrames(FSend Send)
    : m_Send(std::move(Send))
{
}

void CHeldMediaFrames::Take(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                            std::vector<int32_t>&& Monitors)
{
    const bool bFirst = (Descriptor.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0;
    const bool bLast = (Descriptor.m_uiFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0;
    std::shared_ptr<SDevice> Entry;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        std::shared_ptr<SDevice>& Found = m_Devices[Descriptor.m_uiDeviceId];
        if (!Found)
        {
            Found = std::make_shared<SDevice>();
        }
        // This copy keeps the entry alive once the map's lock is released, and raises the use
        // count that SendStale checks before erasing.
        Entry = Found;
    }
    SDevice& Device = *Entry;
    std::lock_guard<std::mutex> Lock(Device.m_Lock);
    Device.m_bUsed = true;
    // With piece 7 held the next expected number is 8: a piece 8 that matches otherwise joins,
    // while a piece 9 closes the frame and is then judged on its own.
    const bool bContinues = Device.m_bOpen && !bFirst && Descriptor.m_iMediaType == Device.m_iMediaType &&
                            Descriptor.m_iChannelIndex == Device.m_iChannel &&
                            Descriptor.m_uiSequenceNumber == Device.m_uiNextSequence &&
                            Monitors == Device.m_Monitors;
    if (!bContinues)
    {
        SendHeld(Device);
        if (!bFirst || bLast || Monitors.empty())
        {
            m_Send(&pPacket, 1, Monitors.data(), Monitors.size());
            return;
        }
        Device.m_bOpen = true;
        Device.m_Monitors = std::move(Monitors);
        Device.m_iMediaType = Descriptor.m_iMediaType;
        Device.m_iChannel = Descriptor.m_iChannelIndex;
    }
    Device.m_Packets.push_back(pPacket);
    Device.m_uiNextSequence = Descriptor.m_uiSequenceNumber + 1;
    if (bLast)
    {
        SendHeld(Device);
    }
    else if (Device.m_Packets.size() >= MAX_PIECES)
    {
        // A frame longer than MAX_PIECES goes in parts; the pieces after it still join the frame.
        m_Send(Device.m_Packets.data(), Device.m_Packets.size(), Device.m_Monitors.data(),
               Device.m_Monitors.size());
        // Only the packets are cleared: the frame stays open with its monitors, so the next piece
        // still passes the continuation test.
        Device.m_Packets.clear();
    }
}

void CHeldMediaFrames::SendHeld(SDevice& Device)
{
    // The list can be empty while a frame is open, just after a full part has left; the state
    // below must be reset even then.
    if (!Device.m_Packets.empty())
    {
        m_Send(Device.m_Packets.data(), Device.m_Packets.size(), Device.m_Monitors.data(),
               Device.m_Monitors.size());
    }
    Device.m_Packets.clear();
    Device.m_Monitors.clear();
    Device.m_bOpen = false;
    Device.m_bStale = false;
}

void CHeldMediaFrames::SendStale()
{
    std::vector<std::shared_ptr<SDevice>> Devices;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        for (auto It = m_Devices.begin(); It != m_Devices.end();)
        {
            SDevice& Device = *It->second;
            // An idle device's entry goes; one in use by a Take right now stays.
            std::unique_lock<std::mutex> DeviceLock(Device.m_Lock, std::try_to_lock);
            // A count of 1 means that only the map refers to the entry. A Take that has copied the
            // pointer but not yet locked the device makes it 2, which keeps the entry.
            if (DeviceLock.owns_lock() && !Device.m_bUsed && !Device.m_bOpen && It->second.use_count() == 1)
            {
                // Erasing destroys the mutex, so it must be unlocked first.
                DeviceLock.unlock();
                It = m_Devices.erase(It);
                continue;
            }
            Devices.push_back(It->second);
            ++It;
        }
    }
    for (const std::shared_ptr<SDevice>& Entry : Devices)
    {
        std::lock_guard<std::mutex> Lock(Entry->m_Lock);
        Entry->m_bUsed = false;
        // A frame opened before one call is marked by it and sent by the next if still open, even
        // if pieces kept arriving; its later pieces then go out singly.
        if (Entry->m_bStale)
        {
            SendHeld(*Entry);
        }
        else
        {
            Entry->m_bStale = Entry->m_bOpen;
        }
    }
}

void CHeldMediaFrames::SendDevice(uint32_t uiDeviceId)
{
    std::shared_ptr<SDevice> Entry;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        const auto Found = m_Devices.find(uiDeviceId);
        if (Found == m_Devices.end())
        {
            return;
        }
        Entry = Found->second;
    }
    std::lock_guard<std::mutex> Lock(Entry->m_Lock);
    SendHeld(*Entry);
}

void CHeldMediaFrames::SendAll()
{
    std::vector<std::shared_ptr<SDevice>> Devices;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        for (const auto& [uiDevice, Entry] : m_Devices)
        {
            Devices.push_back(Entry);
        }
    }
    for (const std::shared_ptr<SDevice>& Entry : Devices)
    {
        std::lock_guard<std::mutex> Lock(Entry->m_Lock);
        SendHeld(*Entry);
    }
}

size_t CHeldMediaFrames::GetDeviceCount()
{
    std::lock_guard<std::mutex> Lock(m_Lock);
    return m_Devices.size();
}

} // namespace tvx
