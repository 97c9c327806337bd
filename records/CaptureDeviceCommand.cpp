#include "records/CaptureDeviceCommand.h"

#include "foundation/TextUtilities.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The exchanges of one Sync call: the element, the direction and the namespace held once.
class CCommandItems
{
public:
    CCommandItems(const XmlElement& Element, bool bWrite)
        : m_Element(Element)
        , m_bWrite(bWrite)
    {
    }

    void Int(const wchar_t* wszName, int32_t& iValue)
    {
        SyncChildInt(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, iValue);
    }
    void Int64(const wchar_t* wszName, int64_t& iValue)
    {
        SyncChildInt64(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, iValue);
    }
    void Double(const wchar_t* wszName, double& dValue)
    {
        SyncChildDouble(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, dValue);
    }
    void Bool(const wchar_t* wszName, bool& bValue)
    {
        SyncChildBool(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, bValue);
    }
    void Text(const wchar_t* wszName, std::wstring& wsValue)
    {
        SyncChildText(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, wsValue);
    }
    void Utf8(const wchar_t* wszName, std::string& sValue)
    {
        SyncChildUtf8(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, sValue);
    }
    template <typename TEnum, typename TRow, size_t N>
    void Enum(const wchar_t* wszName, TEnum& eValue, const TRow (&Table)[N])
    {
        SyncEnumElement(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, eValue, Table);
    }
    void Attribute(const wchar_t* wszName, int32_t& iValue)
    {
        SyncAttributeInt(m_Element, wszName, m_bWrite, iValue);
    }
    void Indices(std::vector<int32_t>& List)
    {
        const XmlElement Container = m_Element.GetChild(L"tvx:Indices", TVX_NAMESPACE_URI, m_bWrite);
        SyncIntList(Container, L"tvx:Index", TVX_NAMESPACE_URI, m_bWrite, List);
    }

private:
    const XmlElement& m_Element;
    const bool m_bWrite;
};

} // namespace

SCaptureDeviceCommand::SCaptureDeviceCommand()
{
    Clear();
}

void SCaptureDeviceCommand::Clear()
{
    m_ectType = ectUndefined;
    m_emtMediaType = emtUndefined;
    m_emsdMediaStreamDestination = emsdBroadcast;
    m_wsMonitorsChain.clear();
    m_wsDirectory.clear();
    m_iDeviceID = 0;
    m_iIndex = 0;
    m_iBitrate = 0;
    m_iFrameRate = 0;
    m_iValue = 0;
    m_iVideoChannel = -1;
    m_iAudioChannel = -1;
    m_iTimeInMilliseconds = 0;
    m_iLocationIndex = -1;
    m_iSampleRate = 0;
    m_iNumberOfChannels = 0;
    m_iCommandIndex = 0;
    m_iReceiveToken = 0;
    m_iDistance = 0;
    m_iXStart = -1;
    m_iXEnd = -1;
    m_iYStart = -1;
    m_iYEnd = -1;
    m_iControl = 0;
    m_iTime = 0;
    m_iSourceDeviceID = 0;
    m_iPacketNumber = 0;
    m_iNumPackets = 0;
    m_bDeinterlace = false;
    m_bDetectMotion = false;
    m_bEnable = false;
    m_bDisplayFrameText = false;
    m_bWriteLocation = false;
    m_bFilterNoise = false;
    m_bEnableParallelInOut = false;
    m_bSyncFrames = false;
    m_bUseSingleEncoder = true;
    m_bSendImage = false;
    m_bSendLocations = false;
    m_bPublish = false;
    m_bResetBuffer = true;
    m_bDST = false;
    m_bSendData = true;
    m_wsName.clear();
    m_wsNewName.clear();
    m_wsText.clear();
    m_wsPhoneNumber.clear();
    m_wsTimeText.clear();
    m_wsValueText.clear();
    m_wsAddress.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
    m_sHash.clear();
    m_dSpeed = 1.0;
    m_dRealValue = 0.0;
    m_llPosition = 0;
    m_llSize = 0;
    m_llTimestamp = -1;
    m_iWidth = 0;
    m_iHeight = 0;
    m_iCodec = 0;
    m_emrMachineRole = emrUndefined;
    m_iAngle = 0;
    m_iCameraSpeed = 0;
    m_ezdZoomDirection = ezdUndefined;
    m_eptPlaybackType = eptMedia;
    m_efdFocusDirection = efdUndefined;
    m_eidIrisDirection = eidUndefined;
    m_etpTransportProtocol = etpAny;
    m_essStorageSource = essRecording;
    m_eolOperationLimit = eolUndefined;
    m_pData = nullptr;
    m_iDataSize = 0;
}

bool SCaptureDeviceCommand::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncEnumAttribute(Element, L"tvx:Type", bWrite, m_ectType, CommandTypeTable);
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncAttributeText(Element, L"tvx:MonitorsChain", bWrite, m_wsMonitorsChain);

    CCommandItems Items(Element, bWrite);
    const auto MediaPair = [&]()
    {
        Items.Enum(L"tvx:MediaType", m_emtMediaType, MediaTypeTable);
        Items.Int(L"tvx:Index", m_iIndex);
    };
    const auto Destination = [&]()
    { Items.Enum(L"tvx:MediaStreamDestination", m_emsdMediaStreamDestination, MediaStreamDestinationTable); };
    const auto Role = [&]() { Items.Enum(L"tvx:MachineRole", m_emrMachineRole, MachineRoleTable); };
    const auto Storage = [&]() { Items.Enum(L"tvx:StorageSource", m_essStorageSource, StorageSourceTable); };
    const auto Playback = [&]() { Items.Enum(L"tvx:PlaybackType", m_eptPlaybackType, PlaybackTypeTable); };
    const auto Limit = [&]() { Items.Enum(L"tvx:OperationLimit", m_eolOperationLimit, OperationLimitTable); };

    switch (m_ectType)
    {
        case ectStartStreaming:
        case ectStopStreaming:
        case ectRestartChannel:
        case ectSetDefaultChannelIndex:
        case ectSendMediaHeaders:
            MediaPair();
            break;
        case ectSetBitRate:
            MediaPair();
            Destination();
            Items.Int(L"tvx:Bitrate", m_iBitrate);
            break;
        case ectSetFrameRate:
            MediaPair();
            Destination();
            Items.Int(L"tvx:FrameRate", m_iFrameRate);
            break;
        case ectSetImageSize:
            MediaPair();
            Destination();
            Items.Int(L"tvx:Width", m_iWidth);
            Items.Int(L"tvx:Height", m_iHeight);
            break;
        case ectSetChannelName:
            MediaPair();
            Items.Text(L"tvx:Name", m_wsName);
            break;
        case ectSetDeviceName:
        case ectAddUserEvent:
            Items.Text(L"tvx:Name", m_wsName);
            break;
        case ectSetInterlace:
            MediaPair();
            Destination();
            Items.Bool(L"tvx:Deinterlace", m_bDeinterlace);
            break;
        case ectSetSampleRate:
            MediaPair();
            Items.Int(L"tvx:SampleRate", m_iSampleRate);
            break;
        case ectSetNumberOfChannels:
            MediaPair();
            Items.Int(L"tvx:NumberOfChannels", m_iNumberOfChannels);
            break;
        case ectSetChannelAttributes:
            MediaPair();
            if (m_emtMediaType == emtVideo)
            {
                Destination();
                Items.Bool(L"tvx:UseSingleEncoder", m_bUseSingleEncoder);
                Items.Int(L"tvx:FrameRate", m_iFrameRate);
                Items.Int(L"tvx:Width", m_iWidth);
                Items.Int(L"tvx:Height", m_iHeight);
                Items.Bool(L"tvx:Deinterlace", m_bDeinterlace);
                Items.Bool(L"tvx:DisplayFrameText", m_bDisplayFrameText);
                Items.Bool(L"tvx:WriteLocation", m_bWriteLocation);
                Items.Bool(L"tvx:DetectMotion", m_bDetectMotion);
                Items.Bool(L"tvx:SyncFrames", m_bSyncFrames);
            }
            else if (m_emtMediaType == emtAudio || m_emtMediaType == emtAudioOut)
            {
                Items.Int(L"tvx:SampleRate", m_iSampleRate);
                Items.Int(L"tvx:NumberOfChannels", m_iNumberOfChannels);
                Items.Bool(L"tvx:FilterNoise", m_bFilterNoise);
                Items.Bool(L"tvx:EnableParallelInOut", m_bEnableParallelInOut);
            }
            Items.Int(L"tvx:Bitrate", m_iBitrate);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Enum(L"tvx:Codec", m_iCodec, CodecTable);
            break;
        case ectSetPortValue:
        case ectGoToPresetNumber:
        case ectRemoveCameraPreset:
        case ectSetVideoFrameRotation:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Value", m_iValue);
            break;
        case ectStartRecording:
            Role();
            Items.Int(L"tvx:VideoChannel", m_iVideoChannel);
            Items.Int(L"tvx:AudioChannel", m_iAudioChannel);
            break;
        case ectStopRecording:
            Role();
            Items.Int(L"tvx:Index", m_iIndex);
            break;
        case ectSetOutputPortName:
        case ectSetInputPortName:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Text(L"tvx:Name", m_wsName);
            break;
        case ectEnableChannel:
            MediaPair();
            Items.Bool(L"tvx:Enable", m_bEnable);
            break;
        case ectRefreshEncoder:
            MediaPair();
            Destination();
            break;
        case ectMoveCamera:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Angle", m_iAngle);
            Items.Int(L"tvx:Speed", m_iCameraSpeed);
            Items.Int(L"tvx:TimeInMilliseconds", m_iTimeInMilliseconds);
            break;
        case ectSaveCameraLocation:
        case ectSetCameraLocationName:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:LocationIndex", m_iLocationIndex);
            Items.Text(L"tvx:Name", m_wsName);
            break;
        case ectMoveCameraToLocation:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:LocationIndex", m_iLocationIndex);
            break;
        case ectZoomCamera:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Enum(L"tvx:Direction", m_ezdZoomDirection, ZoomDirectionTable);
            Items.Int(L"tvx:TimeInMilliseconds", m_iTimeInMilliseconds);
            break;
        case ectEmptyLocationsList:
        case ectDisplayCameraMenu:
        case ectEmptyCameraPresetsList:
        case ectRemoveTargetPhoneEntry:
        case ectRequestDiagnosticInformation:
        case ectSendImageSMS:
        case ectDeleteMediaOutputStream:
            Items.Int(L"tvx:Index", m_iIndex);
            break;
        case ectFocus:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Enum(L"tvx:Direction", m_efdFocusDirection, FocusDirectionTable);
            Items.Int(L"tvx:TimeInMilliseconds", m_iTimeInMilliseconds);
            break;
        case ectSetIris:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Enum(L"tvx:Direction", m_eidIrisDirection, IrisDirectionTable);
            Items.Int(L"tvx:TimeInMilliseconds", m_iTimeInMilliseconds);
            break;
        case ectSetCameraPresetName:
        case ectSetDynamicPortValue:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Value", m_iValue);
            Items.Text(L"tvx:Name", m_wsName);
            break;
        case ectSetDefaultCameraLocation:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:LocationIndex", m_iLocationIndex);
            Items.Int(L"tvx:Time", m_iTime);
            break;
        case ectGetRecordingsList:
            Role();
            Storage();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectInitializePlayback:
            Role();
            Storage();
            Playback();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int64(L"tvx:Position", m_llPosition);
            Items.Bool(L"tvx:SendLocations", m_bSendLocations);
            break;
        case ectClosePlayback:
        case ectPlaybackSetAlive:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            break;
        case ectStartPlayback:
            Items.Bool(L"tvx:ResetBuffer", m_bResetBuffer);
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:CommandIndex", m_iCommandIndex);
            break;
        case ectStopPlayback:
        case ectPausePlayback:
        case ectPlaybackNextMediaFile:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:CommandIndex", m_iCommandIndex);
            break;
        case ectSetPlaybackPosition:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int64(L"tvx:Position", m_llPosition);
            Items.Int(L"tvx:CommandIndex", m_iCommandIndex);
            Items.Bool(L"tvx:ResetBuffer", m_bResetBuffer);
            break;
        case ectSetPlaybackFrameRate:
            Role();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:FrameRate", m_iFrameRate);
            break;
        case ectRenameRecording:
            Role();
            Storage();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:NewName", m_wsNewName);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectDeleteRecording:
            Role();
            Storage();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectStartStreamingMultipleChannels:
            Items.Enum(L"tvx:MediaType", m_emtMediaType, MediaTypeTable);
            Items.Indices(m_Indices);
            break;
        case ectSetMaximalPacketDataSize:
            Items.Int(L"tvx:Value", m_iValue);
            break;
        case ectSetPhoneTextMessage:
            Items.Text(L"tvx:Text", m_wsText);
            break;
        case ectSetTargetPhoneEntry:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:PhoneNumber", m_wsPhoneNumber);
            Items.Bool(L"tvx:SendImage", m_bSendImage);
            break;
        case ectEnableSendingPhoneTextMessages:
        case ectSendSMSOnContactAlarm:
        case ectSendSMSOnMotionDetection:
        case ectSendSMSOnLocationEvent:
        case ectSendSMSOnLowBatteryEvent:
        case ectSendSMSOnTemperatureEvent:
        case ectSendSMSOnStorageEvent:
            Items.Bool(L"tvx:Enable", m_bEnable);
            break;
        case ectSetTime:
            Items.Text(L"tvx:Time", m_wsTimeText);
            break;
        case ectAttachAudioChannelToVideo:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:AudioChannel", m_iAudioChannel);
            break;
        case ectDeleteDirectory:
            Role();
            Storage();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            break;
        case ectRequestFileContent:
            Role();
            Storage();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int64(L"tvx:Position", m_llPosition);
            Items.Int64(L"tvx:Size", m_llSize);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectSendSMS:
            Items.Text(L"tvx:Text", m_wsText);
            Items.Text(L"tvx:PhoneNumber", m_wsPhoneNumber);
            break;
        case ectSetDistanceTrigger:
            Items.Bool(L"tvx:Enable", m_bEnable);
            if (m_bEnable)
                Items.Int(L"tvx:Distance", m_iDistance);
            break;
        case ectSetVMDRectangle:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Bool(L"tvx:Enable", m_bEnable);
            if (m_bEnable)
            {
                Items.Attribute(L"tvx:XStart", m_iXStart);
                Items.Attribute(L"tvx:XEnd", m_iXEnd);
                Items.Attribute(L"tvx:YStart", m_iYStart);
                Items.Attribute(L"tvx:YEnd", m_iYEnd);
            }
            break;
        case ectSetChannelControlValue:
            MediaPair();
            Items.Int(L"tvx:Control", m_iControl);
            Items.Text(L"tvx:Value", m_wsValueText);
            break;
        case ectSetPlaybackSpeed:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Double(L"tvx:Speed", m_dSpeed);
            break;
        case ectSetMinimalTimeBetweenMessages:
            Items.Int(L"tvx:Time", m_iTime);
            break;
        case ectWebServiceGet:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int64(L"tvx:Position", m_llPosition);
            Items.Int64(L"tvx:Size", m_llSize);
            Items.Bool(L"tvx:SendData", m_bSendData);
            break;
        case ectWebServicePost:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:Text", m_wsText);
            break;
        case ectWebServiceContinue:
        case ectConnect:
        case ectDisconnect:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectSetRestartPeriod:
            Items.Int(L"tvx:RestartPeriod", m_iValue);
            break;
        case ectTextMessage:
            Role();
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:Text", m_wsText);
            Items.Bool(L"tvx:Publish", m_bPublish);
            Items.Int(L"tvx:SourceDeviceID", m_iSourceDeviceID);
            Items.Int64(L"tvx:Timestamp", m_llTimestamp);
            break;
        case ectSetMediaOutputStream:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:Address", m_wsAddress);
            Items.Text(L"tvx:UserName", m_wsUserName);
            Items.Text(L"tvx:Password", m_wsPassword);
            Items.Int(L"tvx:VideoChannel", m_iVideoChannel);
            Items.Int(L"tvx:AudioChannel", m_iAudioChannel);
            Items.Enum(L"tvx:TransportProtocol", m_etpTransportProtocol, TransportProtocolTable);
            break;
        case ectSetVMDOutputPort:
        case ectSetCameraPowerOutputPort:
            Items.Int(L"tvx:VideoChannel", m_iVideoChannel);
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Value", m_iValue);
            break;
        case ectSleepMinutes:
            Items.Int(L"tvx:Value", m_iValue);
            Limit();
            break;
        case ectSleepUntil:
            Items.Text(L"tvx:Time", m_wsTimeText);
            Limit();
            break;
        case ectSleepIndefinitely:
            Limit();
            break;
        case ectSetVMDSpacialThreshold:
        case ectSetVMDLightThreshold:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Int(L"tvx:Value", m_iValue);
            break;
        case ectEnableVMD:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Bool(L"tvx:Enable", m_bEnable);
            break;
        case ectSetMinimalPartialBatteryPower:
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Double(L"tvx:Value", m_dRealValue);
            break;
        case ectSetMinimumTemperature:
        case ectSetMaximumTemperature:
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:Value", m_iValue);
            break;
        case ectSetPlaybackTime:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Time", m_iTime);
            Items.Int(L"tvx:CommandIndex", m_iCommandIndex);
            break;
        case ectAllowUserDeviceAccess:
        case ectCallRequest:
            Items.Bool(L"tvx:Enable", m_bEnable);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:SourceDeviceID", m_iSourceDeviceID);
            break;
        case ectResendPlaybackPacket:
            Role();
            Playback();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:PacketNumber", m_iPacketNumber);
            Items.Int(L"tvx:NumPackets", m_iNumPackets);
            break;
        case ectSetEncoderControlValue:
            MediaPair();
            Destination();
            Items.Int(L"tvx:Control", m_iControl);
            Items.Text(L"tvx:Value", m_wsValueText);
            break;
        case ectCloneMediaSection:
            Role();
            Items.Int(L"tvx:SourceDeviceID", m_iSourceDeviceID);
            Items.Text(L"tvx:Time", m_wsTimeText);
            Storage();
            Items.Int(L"tvx:VideoChannel", m_iVideoChannel);
            Items.Int(L"tvx:AudioChannel", m_iAudioChannel);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Int(L"tvx:NumberOfSeconds", m_iTime);
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int64(L"tvx:Timestamp", m_llTimestamp);
            break;
        case ectInitializeAbstractPlayback:
            Role();
            Items.Int(L"tvx:SourceDeviceID", m_iSourceDeviceID);
            Items.Text(L"tvx:Time", m_wsTimeText);
            Storage();
            Items.Int(L"tvx:VideoChannel", m_iVideoChannel);
            Items.Int(L"tvx:AudioChannel", m_iAudioChannel);
            Items.Int(L"tvx:NumberOfSeconds", m_iTime);
            Playback();
            Items.Bool(L"tvx:SendLocations", m_bSendLocations);
            Items.Int(L"tvx:Index", m_iIndex);
            break;
        case ectSetTimezone:
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:Minutes", m_iValue);
            Items.Bool(L"tvx:DST", m_bDST);
            break;
        case ectSetGeoFences:
            Items.Int(L"tvx:DataSize", m_iDataSize);
            break;
        case ectSetBaudRate:
            MediaPair();
            Items.Int(L"tvx:BaudRate", m_iBitrate);
            break;
        case ectSend:
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Items.Int(L"tvx:DataSize", m_iDataSize);
            break;
        case ectConnectControl:
        case ectDisconnectControl:
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case ectSendControl:
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Items.Int(L"tvx:DataSize", m_iDataSize);
            break;
        case ectGetSelfImageUpdate:
            Items.Utf8(L"tvx:Hash", m_sHash);
            break;
        default:
            // Types without items (Undefined, Restart Machine, Restart Controller, Get Access Level,
            // Delete all media output streams, Stop all streams) and unknown values: attributes only.
            break;
    }
    return true;
}

bool SCaptureDeviceCommand::ToXML(const XmlElement& Parent)
{
    if (m_ectType == ectUndefined || !Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI), true);
}

bool SCaptureDeviceCommand::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

int32_t SCaptureDeviceCommand::GetBinaryData(const uint8_t**& ppPayloadField)
{
    ppPayloadField = &m_pData;
    return m_iDataSize;
}

const wchar_t* SCaptureDeviceCommand::GetTypeName() const
{
    const wchar_t* wszName = FindEnumName(CommandTypeTable, m_ectType);
    return wszName != nullptr ? wszName : L"Unknown";
}

EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevel() const
{
    for (const SCommandAccessLevelRow& Row : CommandAccessLevelTable)
    {
        if (Row.m_iCommandType == m_ectType)
            return static_cast<EDeviceAccessLevel>(Row.m_iAccessLevel);
    }
    return edalAdministrative;
}

EDeviceFeature SCaptureDeviceCommand::GetRequiredFeature() const
{
    switch (m_ectType)
    {
        case ectStartStreaming:
        case ectStopStreaming:
        case ectStartStreamingMultipleChannels:
        case ectSendMediaHeaders:
            switch (m_emtMediaType)
            {
                case emtVideo:
                case emtDiagnosticStream:
                    return edfWatchVideo;
                case emtAudio:
                case emtECGStream:
                case emtTemperature:
                case emtSerialPort:
                    return edfHearAudio;
                case emtVideoOut:
                    return edfBroadcastVideo;
                case emtAudioOut:
                    return edfBroadcastAudio;
                default:
                    return edfSetMiscParameters;
            }
        case ectSetBitRate:
        case ectSetFrameRate:
        case ectSetImageSize:
        case ectSetInterlace:
        case ectSetSampleRate:
        case ectSetNumberOfChannels:
        case ectSetChannelAttributes:
        case ectSetChannelControlValue:
        case ectSetEncoderControlValue:
        case ectSetBaudRate:
            if (m_emtMediaType == emtVideo || m_emtMediaType == emtVideoOut)
                return edfSetVideoParameters;
            if (m_emtMediaType == emtAudio || m_emtMediaType == emtAudioOut)
                return edfSetAudioParameters;
            return edfSetMiscParameters;
        case ectSetVMDRectangle:
        case ectSetVMDSpacialThreshold:
        case ectSetVMDLightThreshold:
        case ectEnableVMD:
        case ectSetVideoFrameRotation:
            return edfSetVideoParameters;
        case ectSetChannelName:
        case ectSetDeviceName:
        case ectSetOutputPortName:
        case ectSetInputPortName:
        case ectSetCameraLocationName:
        case ectSetCameraPresetName:
            return edfNaming;
        case ectEnableChannel:
            return edfEnabling;
        case ectSetPortValue:
        case ectSetDynamicPortValue:
        case ectSetVMDOutputPort:
            return edfSetPortValues;
        case ectStartRecording:
            if (m_iVideoChannel >= 0)
                return edfRecordVideo;
            if (m_iAudioChannel >= 0)
                return edfRecordAudio;
            return edfUndefined;
        case ectRestartMachine:
            return edfResetDevice;
        case ectRestartChannel:
        case ectRefreshEncoder:
            if (m_emtMediaType == emtVideo)
                return edfResetVideo;
            if (m_emtMediaType == emtAudio)
                return edfResetAudio;
            return edfSetMiscParameters;
        case ectMoveCamera:
        case ectMoveCameraToLocation:
        case ectGoToPresetNumber:
        case ectSetDefaultCameraLocation:
            return edfMoveCamera;
        case ectZoomCamera:
        case ectFocus:
        case ectSetIris:
            return edfZoomCamera;
        case ectSaveCameraLocation:
            return edfSaveCameraLocation;
        case ectEmptyLocationsList:
        case ectDisplayCameraMenu:
        case ectRemoveCameraPreset:
        case ectEmptyCameraPresetsList:
            return edfResetCameraLocations;
        case ectGetRecordingsList:
        case ectInitializePlayback:
        case ectClosePlayback:
        case ectStartPlayback:
        case ectStopPlayback:
        case ectSetPlaybackPosition:
        case ectPausePlayback:
        case ectPlaybackSetAlive:
        case ectSetPlaybackFrameRate:
        case ectRequestFileContent:
        case ectSetPlaybackSpeed:
        case ectPlaybackNextMediaFile:
        case ectSetPlaybackTime:
        case ectResendPlaybackPacket:
        case ectCloneMediaSection:
        case ectInitializeAbstractPlayback:
            return edfPlayback;
        case ectStopRecording:
        case ectRenameRecording:
        case ectDeleteRecording:
        case ectDeleteDirectory:
            return edfModifyRecordings;
        case ectSetPhoneTextMessage:
        case ectSetTargetPhoneEntry:
        case ectRemoveTargetPhoneEntry:
        case ectEnableSendingPhoneTextMessages:
        case ectSendSMS:
        case ectSendSMSOnContactAlarm:
        case ectSendSMSOnMotionDetection:
        case ectSendSMSOnLocationEvent:
        case ectSendSMSOnLowBatteryEvent:
        case ectSendSMSOnTemperatureEvent:
        case ectSendSMSOnStorageEvent:
        case ectSendImageSMS:
        case ectSetMinimalTimeBetweenMessages:
        case ectTextMessage:
            return edfSetSMSParameters;
        case ectSetMaximalPacketDataSize:
        case ectSetTime:
        case ectAttachAudioChannelToVideo:
        case ectSetDefaultChannelIndex:
        case ectRequestDiagnosticInformation:
        case ectWebServiceGet:
        case ectWebServicePost:
        case ectWebServiceContinue:
        case ectSetRestartPeriod:
        case ectSetMediaOutputStream:
        case ectDeleteMediaOutputStream:
        case ectDeleteAllMediaOutputStreams:
        case ectSleepMinutes:
        case ectSleepUntil:
        case ectSleepIndefinitely:
        case ectSetMinimalPartialBatteryPower:
        case ectSetTimezone:
        case ectSetGeoFences:
        case ectConnect:
        case ectDisconnect:
        case ectSend:
        case ectConnectControl:
        case ectDisconnectControl:
        case ectSendControl:
        case ectStopAllStreams:
            return edfSetMiscParameters;
        case ectAddUserEvent:
        case ectSetDistanceTrigger:
            return edfAddEvents;
        default:
            return edfUndefined;
    }
}

void SCaptureDeviceCommand::SetMachineRoleCode(int32_t iCode)
{
    m_emrMachineRole =
        (iCode >= emrDevice && iCode <= emrLocal) ? static_cast<EMachineRole>(iCode) : emrUndefined;
}

int32_t SCaptureDeviceCommand::GetMachineRoleCode() const
{
    return (m_emrMachineRole >= emrDevice && m_emrMachineRole <= emrLocal) ? m_emrMachineRole : 0;
}

bool SCaptureDeviceCommand::IsServerStorageCommand() const
{
    return m_emrMachineRole == emrServer && m_ectType != ectStartRecording && m_ectType != ectStopRecording;
}

bool IsNotFileContentRequest(int32_t iCommandType)
{
    return iCommandType != ectRequestFileContent;
}

int32_t SCaptureDeviceCommand::GetFirstChainMonitorID() const
{
    if (m_wsMonitorsChain.empty())
        return 0;
    return WideStringToInt(m_wsMonitorsChain.c_str());
}

void SCaptureDeviceCommand::PrependMonitorToChain(int32_t iMonitorID)
{
    if (m_wsMonitorsChain.empty())
        m_wsMonitorsChain = IntToStringW(iMonitorID);
    else
        m_wsMonitorsChain = IntToStringW(iMonitorID) + L"," + m_wsMonitorsChain;
}

bool SCaptureDeviceCommand::GetPushNotificationTexts(std::wstring& wsTitle, std::wstring& wsIcon,
                                                     std::wstring& wsSound, std::wstring& wsCommandId) const
{
    wsIcon = L"icon";
    wsSound = L"notification";
    wsCommandId = IntToStringW(m_ectType);
    switch (m_ectType)
    {
        case ectStartStreaming:
            if (m_emtMediaType == emtVideo)
            {
                wsTitle = L"Video request";
                wsIcon = L"video_on";
            }
            else if (m_emtMediaType == emtAudio)
            {
                wsTitle = L"Audio request";
                wsIcon = L"mic_on";
            }
            else
            {
                wsTitle = L"Media request";
            }
            return true;
        case ectStopStreaming:
            if (m_emtMediaType == emtVideo)
            {
                wsTitle = L"Video request failed";
                wsIcon = L"video_off";
            }
            else if (m_emtMediaType == emtAudio)
            {
                wsTitle = L"Audio request failed";
                wsIcon = L"mic";
            }
            else
            {
                wsTitle = L"Media request failed";
            }
            return true;
        case ectTextMessage:
            wsTitle = L"Text message";
            wsIcon = L"text_message";
            return true;
        case ectCallRequest:
            wsIcon = L"call";
            if (m_bEnable)
            {
                wsTitle = L"Call request";
                wsSound = L"ringtone";
            }
            else
            {
                wsTitle = L"Call request failed";
            }
            return true;
        default:
            return false;
    }
}

} // namespace tvx
