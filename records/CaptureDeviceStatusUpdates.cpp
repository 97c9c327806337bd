// The single changes that events, monitor messages and channel-rates packets make to a device status,
// and the status's entry in a devices summary.

#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/ChannelRatesPacket.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// The entry at iIndex, or null when the index is outside the list.
template <typename T>
T* EntryAt(std::vector<T>& List, int64_t iIndex)
{
    // The index comes in as 64 bits so that signed 32-bit and unsigned 32-bit callers both keep
    // their value: an unsigned 4294967295 stays a large number and fails the size test instead of
    // turning into -1. With three entries, 0 to 2 give a pointer and -1 or 3 give null. The
    // pointer lasts only until the list is resized.
    if (iIndex < 0 || static_cast<uint64_t>(iIndex) >= List.size())
        return nullptr;
    return &List[static_cast<size_t>(iIndex)];
}

// A 32-bit field set from an event's value takes its low 32 bits.
int32_t LowWord(int64_t llValue)
{
    // Going through the unsigned types makes this a plain cut to 32 bits, whatever the sign.
    // 4294967301 (2^32 + 5) becomes 5, and 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(llValue)));
}

// Sets a field of an entry that exists; a missing entry (an index outside its list) is left alone.
template <typename TEntry, typename TOwner, typename TField, typename TValue>
void SetField(TEntry* pEntry, TField TOwner::*pField, const TValue& Value)
{
    // TOwner is deduced apart from TEntry because a pointer to an inherited member has the type of
    // the base that declares it. Value is converted to the field's own type, so one helper serves
    // flags, numbers and texts.
    if (pEntry != nullptr)
        pEntry->*pField = static_cast<TField>(Value);
}

// A default channel index: -1 (none) up to the last channel.
bool IsDefaultChannelIndex(int32_t iIndex, size_t iCount)
{
    // The sign is tested before the cast, since -1 read as size_t would be a huge number and fail.
    // With four channels -1 to 3 pass; with no channels only -1 does.
    return iIndex >= -1 && (iIndex < 0 || static_cast<size_t>(iIndex) < iCount);
}

// Sets the control text at iControl when it differs; true when it changed.
bool SetControlText(std::vector<std::wstring>& Controls, int32_t iControl, const std::wstring& wsValue)
{
    // The list never grows here: a control index outside it counts as no change, just as an equal
    // text does.
    std::wstring* pText = EntryAt(Controls, iControl);
    if (pText == nullptr || *pText == wsValue)
        return false;
    *pText = wsValue;
    // True tells the caller that the status now differs, so it must follow a real assignment only.
    return true;
}

// The parameter set of a video channel named by a stream destination (0 streaming, 1 recording).
SVideoParameterSet* VideoParameterSet(std::vector<SVideoChannelStatus>& Channels, int64_t iIndex,
                                      int64_t iSet)
{
    // Both indices are checked before the array is touched, and callers get one null for either
    // failure. The parameters are 64-bit so that unsigned packet fields arrive without a change of
    // sign.
    SVideoChannelStatus* pChannel = EntryAt(Channels, iIndex);
    if (pChannel == nullptr || iSet < 0 || iSet > 1)
        return nullptr;
    return &pChannel->m_Parameters[iSet];
}

// Takes a new rate when it is set and differs; true when it changed.
bool TakeRate(int32_t& iField, int64_t iRate)
{
    // Zero stands for a rate that was not given. With 25 held, 0 and 25 return false and leave the
    // field alone, while 30 is stored and returns true. Only zero is turned away here, so a caller
    // that wants positive rates alone has to test that first.
    if (iRate == 0 || iRate == iField)
        return false;
    iField = static_cast<int32_t>(iRate);
    return true;
}

} // namespace

// One event changes at most one part of the status, picked by its type. The event's index, value
// and name are general carriers whose meaning depends on that type: a flag, a number, a text or a
// list position. Unlike the monitor message and packet updates, this one does not report whether
// anything changed, and an unknown type or an index outside the list is passed over silently.
void CCaptureDeviceStatus::UpdateFromEvent(const SCaptureDeviceEvent& Event)
{
    const int32_t iIndex = Event.m_iIndex;
    const int64_t llValue = Event.m_llValue;
    // The flag looks at all 64 bits while iLow keeps the lower 32, so the two can disagree:
    // 4294967296 is on, yet its low word is 0.
    const bool bOn = llValue != 0;
    const int32_t iLow = LowWord(llValue);
    const std::wstring& wsName = Event.m_wsName;
    // The same index is looked up in every list in advance, so several of these pointers may be
    // set at once; only the event type says which one is meant. Each is null when its own list is
    // too short. They stay usable through the switch because no case adds to or removes from these
    // six lists. A new case that does so must not use them afterwards.
    SVideoChannelStatus* pVideo = EntryAt(m_VideoChannels, iIndex);
    SAudioChannelStatus* pAudio = EntryAt(m_AudioChannels, iIndex);
    SAudioChannelStatus* pAudioOut = EntryAt(m_AudioOutChannels, iIndex);
    SSerialPortStatus* pSerial = EntryAt(m_SerialPorts, iIndex);
    SPortStatus* pInput = EntryAt(m_InputPorts, iIndex);
    SPortStatus* pOutput = EntryAt(m_OutputPorts, iIndex);

    switch (Event.m_eetType)
    {
        case eetActiveLocationExistence:
            m_bGpsActive = bOn;
            break;
        case eetAudioBitrateChange:
            SetField(pAudio, &SAudioChannelStatus::m_iBitrate, iLow);
            break;
        case eetAudioChannelEnabled:
            SetField(pAudio, &SAudioChannelStatus::m_bEnable, bOn);
            break;
        case eetAudioChannelNameChange:
            SetField(pAudio, &SAudioChannelStatus::m_wsName, wsName);
            break;
        case eetAudioChannelOpen:
            SetField(pAudio, &SAudioChannelStatus::m_bStreaming, bOn);
            break;
        case eetAudioSampleRateChange:
            SetField(pAudio, &SAudioChannelStatus::m_iSampleRate, iLow);
            break;
        case eetAudioEncodedSampleRateChange:
            SetField(pAudio, &SAudioChannelStatus::m_iEncodedSampleRate, iLow);
            break;
        case eetAudioNumberOfChannelsChange:
            SetField(pAudio, &SAudioChannelStatus::m_iNumberOfChannels, iLow);
            break;
        case eetAudioToVideoChannelAttachment:
            // Here the index picks the video channel and the value carries the index of the audio
            // channel to attach.
            SetField(pVideo, &SVideoChannelStatus::m_iAudioChannel, iLow);
            break;
        case eetAudioDefaultChannelChange:
            // The new default is the event's index, not its value, and -1 clears the default. The
            // check runs against the current number of audio channels.
            if (IsDefaultChannelIndex(iIndex, m_AudioChannels.size()))
                m_iDefaultAudioChannel = iIndex;
            break;
        case eetAudioOutBitrateChange:
            SetField(pAudioOut, &SAudioChannelStatus::m_iBitrate, iLow);
            break;
        case eetAudioOutChannelEnabled:
            SetField(pAudioOut, &SAudioChannelStatus::m_bEnable, bOn);
            break;
        case eetAudioOutChannelNameChange:
            SetField(pAudioOut, &SAudioChannelStatus::m_wsName, wsName);
            break;
        case eetAudioOutChannelOpen:
            SetField(pAudioOut, &SAudioChannelStatus::m_bStreaming, bOn);
            break;
        case eetAudioOutSampleRateChange:
            SetField(pAudioOut, &SAudioChannelStatus::m_iSampleRate, iLow);
            break;
        case eetAudioOutNumberOfChannelsChange:
            SetField(pAudioOut, &SAudioChannelStatus::m_iNumberOfChannels, iLow);
            break;
        case eetConnectionTechnologyChange:
            // Events that carry a text deliver it in the name field, even when the text is not a
            // name, as with the phone text further down.
            m_wsConnectionTechnology = wsName;
            break;
        case eetConnectionProviderName:
            m_wsProviderName = wsName;
            break;
        case eetDeviceRename:
            m_wsName = wsName;
            break;
        case eetInputPortRename:
            SetField(pInput, &SPortStatus::m_wsName, wsName);
            break;
        case eetInputPortValueSet:
            SetField(pInput, &SPortStatus::m_iValue, iLow);
            break;
        case eetMaxPacketDataSizeChange:
            m_iMaxPacketSize = iLow;
            break;
        case eetPhoneTextMessageChange:
            m_wsPhoneText = wsName;
            break;
        case eetPhoneTextSendingEnable:
            m_bPhoneTextEnable = bOn;
            break;
        case eetPhoneTextSendingPossible:
            m_bPhoneTextActive = bOn;
            break;
        case eetSerialPortEnable:
            SetField(pSerial, &SSerialPortStatus::m_bEnable, bOn);
            break;
        case eetSerialPortOpen:
            SetField(pSerial, &SSerialPortStatus::m_bStreaming, bOn);
            break;
        case eetSerialPortNameChange:
            SetField(pSerial, &SSerialPortStatus::m_wsName, wsName);
            break;
        case eetSerialPortBaudRateChange:
            SetField(pSerial, &SSerialPortStatus::m_iBaudRate, iLow);
            break;
        case eetRecordableStorageExistence:
            m_bHasRecordableStorage = bOn;
            break;
        case eetRestartPeriodChange:
            // A negative period is ignored, and the one held so far stays.
            if (llValue >= 0)
                m_iRestartPeriod = iLow;
            break;
        case eetTargetPhoneTextEntryRemoved:
            // The lookup serves only as a range check that keeps erase within the list. Later
            // entries move down by one: after entry 1 of three is removed, the former entry 2
            // answers to index 1.
            if (EntryAt(m_PhoneEntries, iIndex) != nullptr)
                m_PhoneEntries.erase(m_PhoneEntries.begin() + iIndex);
            break;
        case eetVideoChannelEnabled:
            SetField(pVideo, &SVideoChannelStatus::m_bEnable, bOn);
            break;
        case eetVideoChannelNameChange:
            SetField(pVideo, &SVideoChannelStatus::m_wsName, wsName);
            break;
        case eetVideoChannelOpen:
            SetField(pVideo, &SVideoChannelStatus::m_bStreaming, bOn);
            break;
        case eetVideoBitrateChange:
            if (pVideo != nullptr)
            {
                // Parameter set 0 is the streaming set; the recording set is left alone. The
                // requested rate moves together with the actual one here, whereas rates from
                // monitor messages and packets change the actual field only.
                pVideo->m_Parameters[0].m_iBitrate = iLow;
                pVideo->m_Parameters[0].m_iRequestedBitrate = iLow;
            }
            break;
        case eetVideoFramerateChange:
            if (pVideo != nullptr)
            {
                // As with the bit rate, both fields of the streaming set take the value.
                pVideo->m_Parameters[0].m_iFrameRate = iLow;
                pVideo->m_Parameters[0].m_iRequestedFramerate = iLow;
            }
            break;
        case eetVideoSignalState:
            // The state arrives as text in the name field rather than as a number, so it is
            // converted through the name table into the channel's field.
            if (pVideo != nullptr)
                FindEnumValueByName(SignalStateTable, wsName.c_str(), pVideo->m_esgsSignalState);
            break;
        case eetVisualMotionDetected:
            SetField(pVideo, &SVideoChannelStatus::m_bMotionDetected, bOn);
            break;
        case eetVisualMotionDetectionEnabled:
            SetField(pVideo, &SVideoChannelStatus::m_bDetectMotion, bOn);
            break;
        case eetVideoDefaultChannelChange:
            // The video counterpart of the audio default: -1 is accepted as none, and the limit is
            // the number of video channels.
            if (IsDefaultChannelIndex(iIndex, m_VideoChannels.size()))
                m_iDefaultChannel = iIndex;
            break;
        case eetOutputPortRename:
            SetField(pOutput, &SPortStatus::m_wsName, wsName);
            break;
        case eetOutputPortValueSet:
            SetField(pOutput, &SPortStatus::m_iValue, iLow);
            break;
        default:
            break;
    }
}

// Returns true only when a stored value really became different, so repeating the same message
// gives false the second time. Message types without a case change nothing.
bool CCaptureDeviceStatus::UpdateFromMonitorMessage(const SMonitorMessage& Message)
{
    const int32_t iIndex = Message.m_iIndex;
    switch (Message.m_emmtType)
    {
        case emmtChannelControlValueChange:
        {
            // The media type chooses the list first, and the text is set once at the end for all
            // of them. The pointer stays null for a media type not handled here or a channel index
            // outside its list, and the result is then false.
            std::vector<std::wstring>* pControls = nullptr;
            if (Message.m_emtMediaType == emtVideo)
            {
                if (SVideoChannelStatus* pVideo = EntryAt(m_VideoChannels, iIndex))
                    pControls = &pVideo->m_Controls;
            }
            else if (Message.m_emtMediaType == emtAudio)
            {
                if (SAudioChannelStatus* pAudio = EntryAt(m_AudioChannels, iIndex))
                    pControls = &pAudio->m_Controls;
            }
            else if (Message.m_emtMediaType == emtAudioOut)
            {
                if (SAudioChannelStatus* pAudioOut = EntryAt(m_AudioOutChannels, iIndex))
                    pControls = &pAudioOut->m_Controls;
            }
            else if (Message.m_emtMediaType == emtGeneral)
            {
                // General controls belong to the device itself, so the channel index is not looked
                // at.
                pControls = &m_Controls;
            }
            return pControls != nullptr &&
                   SetControlText(*pControls, Message.m_iControl, Message.m_wsValueText);
        }
        case emmtChannelRatesChange:
        {
            // Parameter sets exist for video channels only, so rates for other media are turned
            // down before the lookup.
            if (Message.m_emtMediaType != emtVideo)
                return false;
            // The stream destination doubles as the number of the parameter set, which is why a
            // destination other than 0 or 1 yields null.
            SVideoParameterSet* pSet =
                VideoParameterSet(m_VideoChannels, iIndex, Message.m_emsdMediaStreamDestination);
            if (pSet == nullptr)
                return false;
            // The test for a positive rate comes first because TakeRate itself would accept a
            // negative one.
            bool bChanged = Message.m_iFrameRate > 0 && TakeRate(pSet->m_iFrameRate, Message.m_iFrameRate);
            // A statement of its own, not joined to the frame rate with a logical or: that would
            // skip the bit rate once the frame rate had changed. If 25 becomes 30 and the bit rate
            // changes too, both are stored and one true is returned.
            if (Message.m_iBitrate > 0 && TakeRate(pSet->m_iBitrate, Message.m_iBitrate))
                bChanged = true;
            return bChanged;
        }
        case emmtEncoderControlValueChange:
        {
            if (Message.m_emtMediaType != emtVideo)
                return false;
            // Encoder controls are kept for each parameter set, so the same control index can hold
            // different texts for streaming and recording.
            SVideoParameterSet* pSet =
                VideoParameterSet(m_VideoChannels, iIndex, Message.m_emsdMediaStreamDestination);
            return pSet != nullptr &&
                   SetControlText(pSet->m_EncoderControls, Message.m_iControl, Message.m_wsValueText);
        }
        default:
            return false;
    }
}

// Does for a binary packet what the channel rates message does, with the same lookup and the same
// meaning of the result. A packet of another type, or one naming a channel or set that does not
// exist, changes nothing.
bool CCaptureDeviceStatus::UpdateFromPacket(const SChannelRatesPacket& Packet)
{
    if (Packet.m_iPacketType != CHANNEL_RATES_PACKET_TYPE)
        return false;
    // The unsigned fields widen to 64 bits without loss, so very large values fail the range
    // checks.
    SVideoParameterSet* pSet =
        VideoParameterSet(m_VideoChannels, Packet.m_uiVideoChannel, Packet.m_uiParameterSet);
    if (pSet == nullptr)
        return false;
    // The rates arrive unsigned; read as the signed fields they update.
    bool bChanged = TakeRate(pSet->m_iFrameRate, static_cast<int32_t>(Packet.m_uiRateB));
    // Kept separate from the frame rate so that both are applied whatever the first one returned.
    if (TakeRate(pSet->m_iBitrate, static_cast<int32_t>(Packet.m_uiRateA)))
        bChanged = true;
    return bChanged;
}

// Builds one entry from three sources: names, channels and ports from this status, input port
// defaults from the configuration, and power from the extension. The status is only read. The
// entry is always appended without a search for an earlier one of the same device, so a second
// call with the same summary adds a second entry.
void CCaptureDeviceStatus::AppendToDevicesSummary(const CCaptureDeviceConfiguration& Configuration,
                                                  const CCaptureDeviceStatusExtension& Extension,
                                                  SDevicesSummaryMessage& Summary) const
{
    SSummaryDeviceEntry Entry;
    Entry.m_iDeviceID = m_iDeviceID;
    Entry.m_wsName = m_wsName;
    for (size_t i = 0; i < m_VideoChannels.size(); ++i)
    {
        const SVideoChannelStatus& Channel = m_VideoChannels[i];
        if (!Channel.m_bEnable)
            continue;
        SSummaryChannelItem Item;
        // The item keeps the channel's position in the full list, not its place among the enabled
        // ones. If channel 1 of three is disabled, the items carry 0 and 2, and a reader must go
        // by this index.
        Item.m_iIndex = static_cast<int32_t>(i);
        Item.m_wsName = Channel.m_wsName;
        Item.m_bStreaming = Channel.m_bStreaming;
        Item.m_esgsSignalState = Channel.m_esgsSignalState;
        Entry.m_VideoChannels.push_back(std::move(Item));
    }
    for (size_t i = 0; i < m_AudioChannels.size(); ++i)
    {
        const SAudioChannelStatus& Channel = m_AudioChannels[i];
        if (!Channel.m_bEnable)
            continue;
        SSummaryChannelItem Item;
        Item.m_iIndex = static_cast<int32_t>(i);
        Item.m_wsName = Channel.m_wsName;
        Item.m_bStreaming = Channel.m_bStreaming;
        Entry.m_AudioChannels.push_back(std::move(Item));
    }
    // With four ports in the status and defaults known for the first two, the entry gets ports 0
    // and 1 only.
    for (size_t i = 0; i < m_InputPorts.size(); ++i)
    {
        // The default value is fetched straight into the item, so the item has to exist before the
        // check; when the check fails it is simply dropped.
        SSummaryInputPortItem Item;
        // The walk ends at the first port the configuration does not know.
        if (!Configuration.GetInputPortDefaultValue(static_cast<int32_t>(i), Item.m_iDefaultValue))
            break;
        Item.m_iIndex = static_cast<int32_t>(i);
        Item.m_iValue = m_InputPorts[i].m_iValue;
        Item.m_wsName = m_InputPorts[i].m_wsName;
        Entry.m_InputPorts.push_back(std::move(Item));
    }
    // Output ports have no default to look up, so all of them are listed.
    for (size_t i = 0; i < m_OutputPorts.size(); ++i)
    {
        SSummaryOutputPortItem Item;
        Item.m_iIndex = static_cast<int32_t>(i);
        Item.m_iValue = m_OutputPorts[i].m_iValue;
        Item.m_wsName = m_OutputPorts[i].m_wsName;
        Entry.m_OutputPorts.push_back(std::move(Item));
    }
    // Copied as held, including the starting values of the extension (-1.0 and unknown) when
    // nothing has set them.
    Entry.m_dPartialPower = Extension.GetPartialPower();
    Entry.m_ecsChargingState = Extension.GetChargingState();
    Summary.m_Devices.push_back(std::move(Entry));
}

} // namespace tvx
