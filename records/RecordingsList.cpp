/*
 * Exchanges running recordings with XML and looks one up by device and channels; the list's Sync
 * hands each entry to SRecordingEntry::Sync through SyncList.
 */
#include "records/RecordingsList.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

bool SRecordingEntry::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeInt(Element, L"tvx:Identifier", bWrite, m_iIdentifier);
    SyncAttributeBool(Element, L"tvx:Manual", bWrite, m_bManual);
    SyncChildInt(Element, L"tvx:DeviceID", TVX_NAMESPACE_URI, bWrite, m_iDeviceID);
    SyncAttributeInt(Element.GetChild(L"tvx:VideoChannel", TVX_NAMESPACE_URI, bWrite), L"tvx:Index", bWrite,
                     m_iVideoChannel);
    // The result tells only whether the audio channel was written or found; the earlier items go
    // unreported.
    return SyncAttributeInt(Element.GetChild(L"tvx:AudioChannel", TVX_NAMESPACE_URI, bWrite), L"tvx:Index",
                            bWrite, m_iAudioChannel);
}

bool SRecordingsList::Sync(const XmlElement& Element, bool bWrite)
{
    const XmlElement Container = Element.GetChild(L"tvx:Recordings", TVX_NAMESPACE_URI, bWrite);
    SyncList(Container, L"tvx:Recording", TVX_NAMESPACE_URI, bWrite, m_Recordings, MAX_FILE_LIST_ITEMS);
    // An empty list in a present container still gives true; a missing container on reading clears
    // the list and gives false.
    return Container.IsValid();
}

int32_t SRecordingsList::FindRecording(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                       bool bManualOnly) const
{
    for (const SRecordingEntry& Entry : m_Recordings)
    {
        // Channels match exactly, so -1 finds only entries whose channel is -1.
        if (Entry.m_iDeviceID == iDeviceID && Entry.m_iVideoChannel == iVideoChannel &&
            Entry.m_iAudioChannel == iAudioChannel && (!bManualOnly || Entry.m_bManual))
            return Entry.m_iIdentifier;
    }
    return -1;
}

} // namespace tvx
