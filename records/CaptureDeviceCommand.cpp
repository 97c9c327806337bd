/*
 * Converts a device command to and from XML with one table-driven path for both directions, and
 * tells which rights a command needs. Sync exchanges the attributes, then uses the command type to
 * pick a row of items and passes them to ExchangeItem, which ties an item to its element and
 * field. ToXML and FromXML are thin entries to it. Several items share a field or an element name,
 * so what a field means depends on the type. The access, storage and notification queries read
 * those fields and need a command that is already filled.
 */
#include "records/CaptureDeviceCommand.h"

#include "foundation/TextUtilities.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The items a command can carry; ciNone ends a list.
enum ECommandItem : uint8_t
{
    // Must stay zero: the slots a table row leaves out are zero-initialized and so read as the end
    // of the list. A row written as an empty list carries no items at all.
    ciNone = 0,
    ciMediaType,
    ciIndex,
    ciDestination,
    ciBitrate,
    ciFrameRate,
    ciWidth,
    ciHeight,
    ciName,
    ciDeinterlace,
    ciSampleRate,
    ciNumberOfChannels,
    // Stands for a group of items, not for one element; ExchangeItem expands it by the media type,
    // so ciMediaType has to come earlier in the same row.
    ciChannelAttributes,
    ciUseSingleEncoder,
    ciDisplayFrameText,
    ciWriteLocation,
    ciDetectMotion,
    ciSyncFrames,
    ciFilterNoise,
    ciEnableParallelInOut,
    ciEnable,
    ciCodec,
    ciValue,
    ciMachineRole,
    ciVideoChannel,
    ciAudioChannel,
    ciAngle,
    ciCameraSpeed,
    ciTimeInMilliseconds,
    ciLocationIndex,
    ciZoomDirection,
    ciFocusDirection,
    ciIrisDirection,
    ciTime,
    ciStorageSource,
    ciDirectory,
    ciReceiveToken,
    ciPlaybackType,
    ciPosition,
    ciSendLocations,
    ciResetBuffer,
    ciCommandIndex,
    ciNewName,
    ciIndices,
    ciText,
    ciPhoneNumber,
    ciSendImage,
    ciTimeText,
    ciSize,
    // This item and ciRectangleIfEnabled depend on the Enable flag, so a row must list ciEnable
    // before them. Otherwise a reader would decide with the flag's old value.
    ciDistanceIfEnabled,
    ciRectangleIfEnabled,
    ciControl,
    ciValueText,
    ciSpeed,
    ciSendData,
    ciRestartPeriod,
    ciPublish,
    ciSourceDeviceID,
    ciTimestamp,
    ciAddress,
    ciUserName,
    ciPassword,
    ciTransportProtocol,
    ciOperationLimit,
    ciRealValue,
    ciPacketNumber,
    ciNumPackets,
    ciNumberOfSeconds,
    ciMinutes,
    ciDST,
    ciDataSize,
    ciBaudRate,
    ciHash,
};

// Room for the longest row, ectCloneMediaSection with 11 items, plus an end mark. A row of 13
// would not compile; one of exactly 12 would still work, because the loop in Sync also stops at
// the end of the array.
constexpr int MAX_COMMAND_ITEMS = 12;

// One row of the table below. Rows are found by position, so their order has to follow the numeric
// values of the command types; a row added in the middle without a matching type would give the
// later commands their neighbour's items. The names beside the rows are comments and check
// nothing.
struct SCommandItemList
{
    ECommandItem m_aItems[MAX_COMMAND_ITEMS];
};

// The items of each command type after its attributes, in writing order, indexed by the type.
const SCommandItemList CommandItemTable[COMMAND_TYPE_TABLE_SIZE] = {
    /* ectUndefined */ {{}},
    /* ectStartStreaming */ {{ciMediaType, ciIndex}},
    /* ectStopStreaming */ {{ciMediaType, ciIndex}},
    /* ectSetBitRate */ {{ciMediaType, ciIndex, ciDestination, ciBitrate}},
    /* ectSetFrameRate */ {{ciMediaType, ciIndex, ciDestination, ciFrameRate}},
    /* ectSetImageSize */ {{ciMediaType, ciIndex, ciDestination, ciWidth, ciHeight}},
    /* ectSetChannelName */ {{ciMediaType, ciIndex, ciName}},
    /* ectSetDeviceName */ {{ciName}},
    /* ectSetInterlace */ {{ciMediaType, ciIndex, ciDestination, ciDeinterlace}},
    /* ectSetSampleRate */ {{ciMediaType, ciIndex, ciSampleRate}},
    /* ectSetNumberOfChannels */ {{ciMediaType, ciIndex, ciNumberOfChannels}},
    /* ectSetChannelAttributes */
    {{ciMediaType, ciIndex, ciChannelAttributes, ciBitrate, ciName, ciEnable, ciCodec}},
    /* ectSetPortValue */ {{ciIndex, ciValue}},
    /* ectStartRecording */ {{ciMachineRole, ciVideoChannel, ciAudioChannel}},
    /* ectStopRecording */ {{ciMachineRole, ciIndex}},
    /* ectSetOutputPortName */ {{ciIndex, ciName}},
    /* ectSetInputPortName */ {{ciIndex, ciName}},
    /* ectRestartMachine */ {{}},
    /* ectEnableChannel */ {{ciMediaType, ciIndex, ciEnable}},
    /* ectRestartChannel */ {{ciMediaType, ciIndex}},
    /* ectRefreshEncoder */ {{ciMediaType, ciIndex, ciDestination}},
    /* ectMoveCamera */ {{ciIndex, ciAngle, ciCameraSpeed, ciTimeInMilliseconds}},
    /* ectSaveCameraLocation */ {{ciIndex, ciLocationIndex, ciName}},
    /* ectMoveCameraToLocation */ {{ciIndex, ciLocationIndex}},
    /* ectZoomCamera */ {{ciIndex, ciZoomDirection, ciTimeInMilliseconds}},
    /* ectSetCameraLocationName */ {{ciIndex, ciLocationIndex, ciName}},
    /* ectEmptyLocationsList */ {{ciIndex}},
    /* ectFocus */ {{ciIndex, ciFocusDirection, ciTimeInMilliseconds}},
    /* ectSetIris */ {{ciIndex, ciIrisDirection, ciTimeInMilliseconds}},
    /* ectDisplayCameraMenu */ {{ciIndex}},
    /* ectGoToPresetNumber */ {{ciIndex, ciValue}},
    /* ectSetCameraPresetName */ {{ciIndex, ciValue, ciName}},
    /* ectRemoveCameraPreset */ {{ciIndex, ciValue}},
    /* ectEmptyCameraPresetsList */ {{ciIndex}},
    /* ectSetDefaultCameraLocation */ {{ciIndex, ciLocationIndex, ciTime}},
    /* ectGetRecordingsList */ {{ciMachineRole, ciStorageSource, ciDirectory, ciReceiveToken}},
    /* ectInitializePlayback */
    {{ciMachineRole, ciStorageSource, ciPlaybackType, ciDirectory, ciName, ciPosition, ciSendLocations}},
    /* ectClosePlayback */ {{ciMachineRole, ciPlaybackType, ciIndex}},
    /* ectStartPlayback */ {{ciResetBuffer, ciMachineRole, ciPlaybackType, ciIndex, ciCommandIndex}},
    /* ectStopPlayback */ {{ciMachineRole, ciPlaybackType, ciIndex, ciCommandIndex}},
    /* ectSetPlaybackPosition */
    {{ciMachineRole, ciPlaybackType, ciIndex, ciPosition, ciCommandIndex, ciResetBuffer}},
    /* ectPausePlayback */ {{ciMachineRole, ciPlaybackType, ciIndex, ciCommandIndex}},
    /* ectPlaybackSetAlive */ {{ciMachineRole, ciPlaybackType, ciIndex}},
    /* ectSetPlaybackFrameRate */ {{ciMachineRole, ciIndex, ciFrameRate}},
    /* ectRenameRecording */
    {{ciMachineRole, ciStorageSource, ciDirectory, ciName, ciNewName, ciReceiveToken}},
    /* ectDeleteRecording */ {{ciMachineRole, ciStorageSource, ciDirectory, ciName, ciReceiveToken}},
    /* ectStartStreamingMultipleChannels */ {{ciMediaType, ciIndices}},
    /* ectSetMaximalPacketDataSize */ {{ciValue}},
    /* ectRestartController */ {{}},
    /* ectSetPhoneTextMessage */ {{ciText}},
    /* ectSetTargetPhoneEntry */ {{ciIndex, ciName, ciPhoneNumber, ciSendImage}},
    /* ectRemoveTargetPhoneEntry */ {{ciIndex}},
    /* ectEnableSendingPhoneTextMessages */ {{ciEnable}},
    /* ectGetAccessLevel */ {{}},
    /* ectSetTime */ {{ciTimeText}},
    /* ectAttachAudioChannelToVideo */ {{ciIndex, ciAudioChannel}},
    /* ectSetDefaultChannelIndex */ {{ciMediaType, ciIndex}},
    /* ectDeleteDirectory */ {{ciMachineRole, ciStorageSource, ciDirectory}},
    /* ectSendMediaHeaders */ {{ciMediaType, ciIndex}},
    /* ectRequestFileContent */
    {{ciMachineRole, ciStorageSource, ciDirectory, ciName, ciPosition, ciSize, ciReceiveToken}},
    /* ectRequestDiagnosticInformation */ {{ciIndex}},
    /* ectSendSMS */ {{ciText, ciPhoneNumber}},
    /* ectAddUserEvent */ {{ciName}},
    /* ectSendSMSOnContactAlarm */ {{ciEnable}},
    /* ectSendSMSOnMotionDetection */ {{ciEnable}},
    /* ectSendSMSOnLocationEvent */ {{ciEnable}},
    /* ectSendSMSOnLowBatteryEvent */ {{ciEnable}},
    /* ectSendSMSOnTemperatureEvent */ {{ciEnable}},
    /* ectSendSMSOnStorageEvent */ {{ciEnable}},
    /* ectSetDistanceTrigger */ {{ciEnable, ciDistanceIfEnabled}},
    /* ectSetVMDRectangle */ {{ciIndex, ciEnable, ciRectangleIfEnabled}},
    /* ectSetChannelControlValue */ {{ciMediaType, ciIndex, ciControl, ciValueText}},
    /* ectSetPlaybackSpeed */ {{ciMachineRole, ciPlaybackType, ciIndex, ciSpeed}},
    /* ectSendImageSMS */ {{ciIndex}},
    /* ectSetMinimalTimeBetweenMessages */ {{ciTime}},
    /* ectWebServiceGet */ {{ciIndex, ciReceiveToken, ciName, ciPosition, ciSize, ciSendData}},
    /* ectWebServicePost */ {{ciIndex, ciReceiveToken, ciName, ciText}},
    /* ectWebServiceContinue */ {{ciIndex, ciReceiveToken}},
    /* ectSetRestartPeriod */ {{ciRestartPeriod}},
    /* ectTextMessage */ {{ciMachineRole, ciName, ciText, ciPublish, ciSourceDeviceID, ciTimestamp}},
    /* ectSetMediaOutputStream */
    {{ciIndex, ciEnable, ciName, ciAddress, ciUserName, ciPassword, ciVideoChannel, ciAudioChannel,
      ciTransportProtocol}},
    /* ectDeleteMediaOutputStream */ {{ciIndex}},
    /* ectDeleteAllMediaOutputStreams */ {{}},
    /* ectSetDynamicPortValue */ {{ciIndex, ciValue, ciName}},
    /* ectSetVMDOutputPort */ {{ciVideoChannel, ciIndex, ciValue}},
    /* ectSleepMinutes */ {{ciValue, ciOperationLimit}},
    /* ectSleepUntil */ {{ciTimeText, ciOperationLimit}},
    /* ectSleepIndefinitely */ {{ciOperationLimit}},
    /* ectSetVMDSpacialThreshold */ {{ciIndex, ciEnable, ciValue}},
    /* ectSetVMDLightThreshold */ {{ciIndex, ciEnable, ciValue}},
    /* ectEnableVMD */ {{ciIndex, ciEnable}},
    /* ectSetCameraPowerOutputPort */ {{ciVideoChannel, ciIndex, ciValue}},
    /* ectSetMinimalPartialBatteryPower */ {{ciEnable, ciRealValue}},
    /* ectPlaybackNextMediaFile */ {{ciMachineRole, ciPlaybackType, ciIndex, ciCommandIndex}},
    /* ectSetMinimumTemperature */ {{ciEnable, ciName, ciValue}},
    /* ectSetMaximumTemperature */ {{ciEnable, ciName, ciValue}},
    /* ectSetPlaybackTime */ {{ciMachineRole, ciPlaybackType, ciIndex, ciTime, ciCommandIndex}},
    /* ectAllowUserDeviceAccess */ {{ciEnable, ciName, ciSourceDeviceID}},
    /* ectCallRequest */ {{ciEnable, ciName, ciSourceDeviceID}},
    /* ectResendPlaybackPacket */ {{ciMachineRole, ciPlaybackType, ciIndex, ciPacketNumber, ciNumPackets}},
    /* ectSetEncoderControlValue */ {{ciMediaType, ciIndex, ciDestination, ciControl, ciValueText}},
    /* ectCloneMediaSection */
    {{ciMachineRole, ciSourceDeviceID, ciTimeText, ciStorageSource, ciVideoChannel, ciAudioChannel, ciName,
      ciDirectory, ciNumberOfSeconds, ciIndex, ciTimestamp}},
    /* ectSetVideoFrameRotation */ {{ciIndex, ciValue}},
    /* ectInitializeAbstractPlayback */
    {{ciMachineRole, ciSourceDeviceID, ciTimeText, ciStorageSource, ciVideoChannel, ciAudioChannel,
      ciNumberOfSeconds, ciPlaybackType, ciSendLocations, ciIndex}},
    /* ectSetTimezone */ {{ciName, ciMinutes, ciDST}},
    /* ectSetGeoFences */ {{ciDataSize}},
    /* ectSetBaudRate */ {{ciMediaType, ciIndex, ciBaudRate}},
    /* ectConnect */ {{ciIndex, ciReceiveToken}},
    /* ectDisconnect */ {{ciIndex, ciReceiveToken}},
    /* ectSend */ {{ciIndex, ciReceiveToken, ciDataSize}},
    /* ectConnectControl */ {{ciReceiveToken}},
    /* ectDisconnectControl */ {{ciReceiveToken}},
    /* ectSendControl */ {{ciReceiveToken, ciDataSize}},
    /* ectGetSelfImageUpdate */ {{ciHash}},
    /* ectStopAllStreams */ {{}},
};

// Exchanges one item of a command with its element.
void ExchangeItem(SCaptureDeviceCommand& C, ECommandItem eItem, const XmlElement& E, bool bWrite)
{
    // The cases below pass on bWrite, so one case serves both directions: the field goes to the
    // element on writing and is filled from it on reading. An element name is therefore spelled
    // once for sender and receiver.
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    // There is no default case: an item added to the enumeration but not here would be dropped in
    // both directions, with no error at run time.
    switch (eItem)
    {
        case ciNone:
            break;
        case ciMediaType:
            SyncEnumElement(E, L"tvx:MediaType", wszNs, bWrite, C.m_emtMediaType, MediaTypeTable);
            break;
        case ciIndex:
            SyncChildInt(E, L"tvx:Index", wszNs, bWrite, C.m_iIndex);
            break;
        case ciDestination:
            SyncEnumElement(E, L"tvx:MediaStreamDestination", wszNs, bWrite, C.m_emsdMediaStreamDestination,
                            MediaStreamDestinationTable);
            break;
        case ciBitrate:
            SyncChildInt(E, L"tvx:Bitrate", wszNs, bWrite, C.m_iBitrate);
            break;
        // Shares m_iBitrate with ciBitrate under a different element name. No row lists both, and
        // none should, since the second read would overwrite the first.
        case ciBaudRate:
            SyncChildInt(E, L"tvx:BaudRate", wszNs, bWrite, C.m_iBitrate);
            break;
        case ciFrameRate:
            SyncChildInt(E, L"tvx:FrameRate", wszNs, bWrite, C.m_iFrameRate);
            break;
        case ciWidth:
            SyncChildInt(E, L"tvx:Width", wszNs, bWrite, C.m_iWidth);
            break;
        case ciHeight:
            SyncChildInt(E, L"tvx:Height", wszNs, bWrite, C.m_iHeight);
            break;
        case ciName:
            SyncChildText(E, L"tvx:Name", wszNs, bWrite, C.m_wsName);
            break;
        case ciNewName:
            SyncChildText(E, L"tvx:NewName", wszNs, bWrite, C.m_wsNewName);
            break;
        case ciDeinterlace:
            SyncChildBool(E, L"tvx:Deinterlace", wszNs, bWrite, C.m_bDeinterlace);
            break;
        case ciSampleRate:
            SyncChildInt(E, L"tvx:SampleRate", wszNs, bWrite, C.m_iSampleRate);
            break;
        case ciNumberOfChannels:
            SyncChildInt(E, L"tvx:NumberOfChannels", wszNs, bWrite, C.m_iNumberOfChannels);
            break;
        case ciChannelAttributes:
            // The media-dependent middle of "Set Channel Attributes"; the media type was just exchanged.
            if (C.m_emtMediaType == emtVideo)
            {
                // Calls itself once per item, and no item in these lists is a group, so the
                // recursion goes one level deep. For video the full order is MediaType, Index,
                // these ten, then Bitrate, Name, Enable and Codec.
                for (const ECommandItem eVideoItem :
                     {ciDestination, ciUseSingleEncoder, ciFrameRate, ciWidth, ciHeight, ciDeinterlace,
                      ciDisplayFrameText, ciWriteLocation, ciDetectMotion, ciSyncFrames})
                    ExchangeItem(C, eVideoItem, E, bWrite);
            }
            else if (C.m_emtMediaType == emtAudio || C.m_emtMediaType == emtAudioOut)
            {
                // emtAudio and emtAudioOut use the same four items. A media type outside both
                // branches adds nothing, so its command goes from Index straight on to Bitrate.
                for (const ECommandItem eAudioItem :
                     {ciSampleRate, ciNumberOfChannels, ciFilterNoise, ciEnableParallelInOut})
                    ExchangeItem(C, eAudioItem, E, bWrite);
            }
            break;
        case ciUseSingleEncoder:
            SyncChildBool(E, L"tvx:UseSingleEncoder", wszNs, bWrite, C.m_bUseSingleEncoder);
            break;
        case ciDisplayFrameText:
            SyncChildBool(E, L"tvx:DisplayFrameText", wszNs, bWrite, C.m_bDisplayFrameText);
            break;
        case ciWriteLocation:
            SyncChildBool(E, L"tvx:WriteLocation", wszNs, bWrite, C.m_bWriteLocation);
            break;
        case ciDetectMotion:
            SyncChildBool(E, L"tvx:DetectMotion", wszNs, bWrite, C.m_bDetectMotion);
            break;
        case ciSyncFrames:
            SyncChildBool(E, L"tvx:SyncFrames", wszNs, bWrite, C.m_bSyncFrames);
            break;
        case ciFilterNoise:
            SyncChildBool(E, L"tvx:FilterNoise", wszNs, bWrite, C.m_bFilterNoise);
            break;
        case ciEnableParallelInOut:
            SyncChildBool(E, L"tvx:EnableParallelInOut", wszNs, bWrite, C.m_bEnableParallelInOut);
            break;
        case ciEnable:
            SyncChildBool(E, L"tvx:Enable", wszNs, bWrite, C.m_bEnable);
            break;
        case ciCodec:
            SyncCompressionAlgorithmElement(E, L"tvx:Codec", wszNs, bWrite, C.m_iCodec);
            break;
        // The element tvx:Value has three readings, a whole number here, text in ciValueText and a
        // real number in ciRealValue, each with its own field. The command type alone decides
        // which applies, so a row may list just one of them.
        case ciValue:
            SyncChildInt(E, L"tvx:Value", wszNs, bWrite, C.m_iValue);
            break;
        // The period is kept in m_iValue, as are the minutes of ciMinutes; code handling
        // ectSetRestartPeriod or ectSetTimezone finds the number there and not in a field of its
        // own.
        case ciRestartPeriod:
            SyncChildInt(E, L"tvx:RestartPeriod", wszNs, bWrite, C.m_iValue);
            break;
        case ciMinutes:
            SyncChildInt(E, L"tvx:Minutes", wszNs, bWrite, C.m_iValue);
            break;
        case ciValueText:
            SyncChildText(E, L"tvx:Value", wszNs, bWrite, C.m_wsValueText);
            break;
        case ciRealValue:
            SyncChildDouble(E, L"tvx:Value", wszNs, bWrite, C.m_dRealValue);
            break;
        case ciMachineRole:
            SyncEnumElement(E, L"tvx:MachineRole", wszNs, bWrite, C.m_emrMachineRole, MachineRoleTable);
            break;
        case ciVideoChannel:
            SyncChildInt(E, L"tvx:VideoChannel", wszNs, bWrite, C.m_iVideoChannel);
            break;
        case ciAudioChannel:
            SyncChildInt(E, L"tvx:AudioChannel", wszNs, bWrite, C.m_iAudioChannel);
            break;
        case ciAngle:
            SyncChildInt(E, L"tvx:Angle", wszNs, bWrite, C.m_iAngle);
            break;
        // Camera moves and playback share the element name tvx:Speed but not the field: this one
        // is whole and goes to m_iCameraSpeed, while ciSpeed is a real number in m_dSpeed.
        case ciCameraSpeed:
            SyncChildInt(E, L"tvx:Speed", wszNs, bWrite, C.m_iCameraSpeed);
            break;
        case ciSpeed:
            SyncChildDouble(E, L"tvx:Speed", wszNs, bWrite, C.m_dSpeed);
            break;
        case ciTimeInMilliseconds:
            SyncChildInt(E, L"tvx:TimeInMilliseconds", wszNs, bWrite, C.m_iTimeInMilliseconds);
            break;
        case ciLocationIndex:
            SyncChildInt(E, L"tvx:LocationIndex", wszNs, bWrite, C.m_iLocationIndex);
            break;
        // Zoom, focus and iris commands use the same element name, tvx:Direction, each with its
        // own value table and field. The command type has to be known before the text can be read.
        case ciZoomDirection:
            SyncEnumElement(E, L"tvx:Direction", wszNs, bWrite, C.m_ezdZoomDirection, ZoomDirectionTable);
            break;
        case ciFocusDirection:
            SyncEnumElement(E, L"tvx:Direction", wszNs, bWrite, C.m_efdFocusDirection, FocusDirectionTable);
            break;
        case ciIrisDirection:
            SyncEnumElement(E, L"tvx:Direction", wszNs, bWrite, C.m_eidIrisDirection, IrisDirectionTable);
            break;
        case ciTime:
            SyncChildInt(E, L"tvx:Time", wszNs, bWrite, C.m_iTime);
            break;
        // Stored in m_iTime, which ciTime also uses under the name tvx:Time. The clone and
        // abstract playback commands list this item together with ciTimeText, which does not
        // clash, since that one fills m_wsTimeText.
        case ciNumberOfSeconds:
            SyncChildInt(E, L"tvx:NumberOfSeconds", wszNs, bWrite, C.m_iTime);
            break;
        case ciTimeText:
            SyncChildText(E, L"tvx:Time", wszNs, bWrite, C.m_wsTimeText);
            break;
        case ciStorageSource:
            SyncEnumElement(E, L"tvx:StorageSource", wszNs, bWrite, C.m_essStorageSource, StorageSourceTable);
            break;
        case ciDirectory:
            SyncChildText(E, L"tvx:Directory", wszNs, bWrite, C.m_wsDirectory);
            break;
        case ciReceiveToken:
            SyncChildInt(E, L"tvx:ReceiveToken", wszNs, bWrite, C.m_iReceiveToken);
            break;
        case ciPlaybackType:
            SyncEnumElement(E, L"tvx:PlaybackType", wszNs, bWrite, C.m_eptPlaybackType, PlaybackTypeTable);
            break;
        case ciPosition:
            SyncChildInt64(E, L"tvx:Position", wszNs, bWrite, C.m_llPosition);
            break;
        case ciSize:
            SyncChildInt64(E, L"tvx:Size", wszNs, bWrite, C.m_llSize);
            break;
        case ciSendLocations:
            SyncChildBool(E, L"tvx:SendLocations", wszNs, bWrite, C.m_bSendLocations);
            break;
        case ciResetBuffer:
            SyncChildBool(E, L"tvx:ResetBuffer", wszNs, bWrite, C.m_bResetBuffer);
            break;
        case ciCommandIndex:
            SyncChildInt(E, L"tvx:CommandIndex", wszNs, bWrite, C.m_iCommandIndex);
            break;
        // The numbers sit one level deeper, under a tvx:Indices element, and their entries reuse
        // the tag tvx:Index that ciIndex puts directly below the command. MAX_CHANNEL_ITEMS is
        // passed as the limit of the list.
        case ciIndices:
            SyncIntList(E.GetChild(L"tvx:Indices", wszNs, bWrite), L"tvx:Index", wszNs, bWrite, C.m_Indices,
                        MAX_CHANNEL_ITEMS);
            break;
        case ciText:
            SyncChildText(E, L"tvx:Text", wszNs, bWrite, C.m_wsText);
            break;
        case ciPhoneNumber:
            SyncChildText(E, L"tvx:PhoneNumber", wszNs, bWrite, C.m_wsPhoneNumber);
            break;
        case ciSendImage:
            SyncChildBool(E, L"tvx:SendImage", wszNs, bWrite, C.m_bSendImage);
            break;
        // With Enable false the distance is left out of the XML, and a reader leaves m_iDistance
        // as it was, which is 0 on a cleared command.
        case ciDistanceIfEnabled:
            if (C.m_bEnable)
                SyncChildInt(E, L"tvx:Distance", wszNs, bWrite, C.m_iDistance);
            break;
        case ciRectangleIfEnabled:
            // The rectangle travels as attributes of the command element, and only while enabled.
            if (C.m_bEnable)
            {
                SyncAttributeInt(E, L"tvx:XStart", bWrite, C.m_iXStart);
                SyncAttributeInt(E, L"tvx:XEnd", bWrite, C.m_iXEnd);
                SyncAttributeInt(E, L"tvx:YStart", bWrite, C.m_iYStart);
                SyncAttributeInt(E, L"tvx:YEnd", bWrite, C.m_iYEnd);
            }
            break;
        case ciControl:
            SyncChildInt(E, L"tvx:Control", wszNs, bWrite, C.m_iControl);
            break;
        case ciSendData:
            SyncChildBool(E, L"tvx:SendData", wszNs, bWrite, C.m_bSendData);
            break;
        case ciPublish:
            SyncChildBool(E, L"tvx:Publish", wszNs, bWrite, C.m_bPublish);
            break;
        case ciSourceDeviceID:
            SyncChildInt(E, L"tvx:SourceDeviceID", wszNs, bWrite, C.m_iSourceDeviceID);
            break;
        case ciTimestamp:
            SyncChildInt64(E, L"tvx:Timestamp", wszNs, bWrite, C.m_llTimestamp);
            break;
        case ciAddress:
            SyncChildText(E, L"tvx:Address", wszNs, bWrite, C.m_wsAddress);
            break;
        case ciUserName:
            SyncChildText(E, L"tvx:UserName", wszNs, bWrite, C.m_wsUserName);
            break;
        case ciPassword:
            SyncChildText(E, L"tvx:Password", wszNs, bWrite, C.m_wsPassword);
            break;
        case ciTransportProtocol:
            SyncEnumElement(E, L"tvx:TransportProtocol", wszNs, bWrite, C.m_etpTransportProtocol,
                            TransportProtocolTable);
            break;
        case ciOperationLimit:
            SyncEnumElement(E, L"tvx:OperationLimit", wszNs, bWrite, C.m_eolOperationLimit,
                            OperationLimitTable);
            break;
        case ciPacketNumber:
            SyncChildInt(E, L"tvx:PacketNumber", wszNs, bWrite, C.m_iPacketNumber);
            break;
        case ciNumPackets:
            SyncChildInt(E, L"tvx:NumPackets", wszNs, bWrite, C.m_iNumPackets);
            break;
        case ciDST:
            SyncChildBool(E, L"tvx:DST", wszNs, bWrite, C.m_bDST);
            break;
        // Announces how many bytes follow the XML text. On reading it sets the size that
        // GetBinaryData reports, and AttachBinaryPayload accepts the bytes only when their number
        // agrees. Three rows list it: ectSetGeoFences, ectSend and ectSendControl; for another
        // type the size is not written, so a reader cannot learn it.
        case ciDataSize:
            SyncChildInt(E, L"tvx:DataSize", wszNs, bWrite, C.m_iDataSize);
            break;
        case ciHash:
            SyncChildUtf8(E, L"tvx:Hash", wszNs, bWrite, C.m_sHash);
            break;
    }
}

} // namespace

SCaptureDeviceCommand::SCaptureDeviceCommand()
{
    Clear();
}

// Sets the defaults that a command has before it is filled or read. Sync touches just the
// attributes and the items of one type, so without this call a reused object would keep values
// from its previous command. A new field needs a line here as well.
void SCaptureDeviceCommand::Clear()
{
    m_ectType = ectUndefined;
    m_emtMediaType = emtUndefined;
    // Some enumerations start at a usable choice instead of an undefined one: broadcast here, and
    // further down media playback, any transport protocol and the recording storage. A sender that
    // sets nothing writes these values when the type lists the item.
    m_emsdMediaStreamDestination = emsdBroadcast;
    m_wsMonitorsChain.clear();
    m_wsDirectory.clear();
    m_iDeviceID = 0;
    m_iIndex = 0;
    m_iBitrate = 0;
    m_iFrameRate = 0;
    m_iValue = 0;
    // Channel 0 counts as a real channel, so -1 stands for none; GetRequiredFeature tests for
    // values of 0 and above when it judges ectStartRecording.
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
    // Starts true, as do m_bResetBuffer and m_bSendData; the other flags start false.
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
    // Pointer and size are reset together, so a cleared command has no payload to append. The
    // bytes are not freed, since the command only points at memory it does not own.
    m_pData = nullptr;
    m_iDataSize = 0;
}

// Order matters when reading: the type attribute comes first because it selects the row, and the
// items follow in row order because some depend on earlier ones. ectSetBitRate, for example,
// exchanges the three attributes and then MediaType, Index, MediaStreamDestination and Bitrate.
bool SCaptureDeviceCommand::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncEnumAttribute(Element, L"tvx:Type", bWrite, m_ectType, CommandTypeTable);
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncAttributeText(Element, L"tvx:MonitorsChain", bWrite, m_wsMonitorsChain);
    // On reading the type just read chooses the items; values outside the table carry none.
    if (m_ectType < 0 || m_ectType >= COMMAND_TYPE_TABLE_SIZE)
        return true;
    for (const ECommandItem eItem : CommandItemTable[m_ectType].m_aItems)
    {
        if (eItem == ciNone)
            break;
        ExchangeItem(*this, eItem, Element, bWrite);
    }
    return true;
}

// Takes the parent and adds the command's element to it, while FromXML expects the command's
// element itself. Both checks come before AddChild, so a refused command leaves no empty element
// behind.
bool SCaptureDeviceCommand::ToXML(const XmlElement& Parent)
{
    if (m_ectType == ectUndefined || !Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI), true);
}

// Succeeds for a valid element even when the type is undefined or outside the table, so a caller
// has to look at m_ectType itself. Values from an earlier command are not reset here.
bool SCaptureDeviceCommand::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

// Hands out the address of the field, not the pointer in it, so that AttachBinaryPayload can store
// the address of the received bytes through it. The size comes from m_iDataSize whether or not
// bytes are attached, so it can be positive while the pointer is still null.
int32_t SCaptureDeviceCommand::GetBinaryData(const uint8_t**& ppPayloadField)
{
    ppPayloadField = &m_pData;
    return m_iDataSize;
}

// A type without a name in the table gives "Unknown", so callers get text and need no null check.
const wchar_t* SCaptureDeviceCommand::GetTypeName() const
{
    const wchar_t* wszName = FindEnumName(CommandTypeTable, m_ectType);
    return wszName != nullptr ? wszName : L"Unknown";
}

// Walks the table and takes the first row of the type, so with duplicate rows the earlier one
// counts. A type with no row needs the administrative level, which keeps a new command restricted
// until it gets a row of its own.
EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevel() const
{
    for (const SCommandAccessLevelRow& Row : CommandAccessLevelTable)
    {
        if (Row.m_iCommandType == m_ectType)
            return static_cast<EDeviceAccessLevel>(Row.m_iAccessLevel);
    }
    return edalAdministrative;
}

// Maps the command to a single feature. For streaming, parameter, recording and restart commands
// the answer also depends on the media type or the channels, so those fields have to be filled
// before the call; with cleared fields the result is the miscellaneous or the undefined feature.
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
                // ECG, temperature and serial port streams have no feature of their own here and
                // are grouped with listening to audio.
                case emtECGStream:
                case emtTemperature:
                case emtSerialPort:
                    return edfHearAudio;
                // The output types need the broadcast features instead: starting emtAudio gives
                // edfHearAudio, starting emtAudioOut gives edfBroadcastAudio.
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
            // Input and output count alike for parameters, unlike in the streaming group above. A
            // bit rate for emtAudioOut gives edfSetAudioParameters, one for emtSerialPort falls to
            // edfSetMiscParameters.
            if (m_emtMediaType == emtVideo || m_emtMediaType == emtVideoOut)
                return edfSetVideoParameters;
            if (m_emtMediaType == emtAudio || m_emtMediaType == emtAudioOut)
                return edfSetAudioParameters;
            return edfSetMiscParameters;
        // The rows of these commands carry no media type, so testing m_emtMediaType would tell
        // nothing; they are fixed to the video parameters.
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
            // The video channel is tested first: video 0 with audio 2 gives edfRecordVideo, video
            // -1 with audio 2 gives edfRecordAudio. With both at -1, as after Clear, the result is
            // edfUndefined.
            if (m_iVideoChannel >= 0)
                return edfRecordVideo;
            if (m_iAudioChannel >= 0)
                return edfRecordAudio;
            return edfUndefined;
        case ectRestartMachine:
            return edfResetDevice;
        case ectRestartChannel:
        case ectRefreshEncoder:
            // Only emtVideo and emtAudio match here. The output types, which the parameter group
            // counts as video or audio, end in edfSetMiscParameters.
            if (m_emtMediaType == emtVideo)
                return edfResetVideo;
            if (m_emtMediaType == emtAudio)
                return edfResetAudio;
            return edfSetMiscParameters;
        // Apart from naming, the camera location, lens and preset commands are spread over four
        // features: moving, zooming with focus and iris, saving a location, and resetting.
        // ectSetDefaultCameraLocation counts as moving.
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
        // Stopping a recording is grouped with renaming and deleting, so the feature returned for
        // ectStartRecording is not the one returned for ectStopRecording.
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
        // Reached by types without a case, among them ectGetAccessLevel, ectCallRequest and
        // ectRestartController. A new type also ends here until it is added to one of the groups
        // above.
        default:
            return edfUndefined;
    }
}

// Takes a plain number and keeps it only between emrDevice and emrLocal, both included; anything
// else becomes emrUndefined, so a stray code is not cast into the field.
void SCaptureDeviceCommand::SetMachineRoleCode(int32_t iCode)
{
    m_emrMachineRole =
        (iCode >= emrDevice && iCode <= emrLocal) ? static_cast<EMachineRole>(iCode) : emrUndefined;
}

// Applies the same range as SetMachineRoleCode and gives 0 for a role outside it.
int32_t SCaptureDeviceCommand::GetMachineRoleCode() const
{
    return (m_emrMachineRole >= emrDevice && m_emrMachineRole <= emrLocal) ? m_emrMachineRole : 0;
}

// True for commands addressed to the server role, except the two that start and stop recording:
// ectGetRecordingsList with emrServer gives true, ectStartRecording with emrServer gives false.
// The type is not checked further.
bool SCaptureDeviceCommand::IsServerStorageCommand() const
{
    return m_emrMachineRole == emrServer && m_ectType != ectStartRecording && m_ectType != ectStopRecording;
}

bool IsNotFileContentRequest(int32_t iCommandType)
{
    return iCommandType != ectRequestFileContent;
}

// The chain is text such as "12,7,3" with the last added monitor first. The whole string goes to
// the conversion, so the result 12 depends on it stopping at the first comma. An empty chain gives
// 0, which a caller cannot tell from a monitor with the ID 0.
int32_t SCaptureDeviceCommand::GetFirstChainMonitorID() const
{
    if (m_wsMonitorsChain.empty())
        return 0;
    return WideStringToInt(m_wsMonitorsChain.c_str());
}

// Puts the new monitor in front, where GetFirstChainMonitorID looks for it. From an empty chain,
// adding 7 and then 12 gives "7" and then "12,7"; the first entry gets no comma, so no empty entry
// arises at the end.
void SCaptureDeviceCommand::PrependMonitorToChain(int32_t iMonitorID)
{
    if (m_wsMonitorsChain.empty())
        m_wsMonitorsChain = IntToStringW(iMonitorID);
    else
        m_wsMonitorsChain = IntToStringW(iMonitorID) + L"," + m_wsMonitorsChain;
}

// Fills the texts from the first matching row and returns true. Without a match it returns false,
// with icon, sound and command id set to general values and wsTitle left as the caller passed it,
// so the title is meaningful only after true.
bool SCaptureDeviceCommand::GetPushNotificationTexts(std::wstring& wsTitle, std::wstring& wsIcon,
                                                     std::wstring& wsSound, std::wstring& wsCommandId) const
{
    // The first row of the type whose media type (-1: any) and Enable (-1: any) match.
    struct SNotificationRow
    {
        ECommandType m_ectType;
        int32_t m_iMediaType;
        int32_t m_iEnable;
        const wchar_t* m_wszTitle;
        const wchar_t* m_wszIcon;
        const wchar_t* m_wszSound;
    };
    // Order decides: the rows for video and audio have to stand before the row of the same type
    // with -1, which would otherwise match first and hide them. Starting emtVideo gives "Video
    // request"; starting emtSerialPort passes both and gives "Media request".
    static const SNotificationRow Rows[] = {
        {ectStartStreaming, emtVideo, -1, L"Video request", L"video_on", L"notification"},
        {ectStartStreaming, emtAudio, -1, L"Audio request", L"mic_on", L"notification"},
        {ectStartStreaming, -1, -1, L"Media request", L"icon", L"notification"},
        {ectStopStreaming, emtVideo, -1, L"Video request failed", L"video_off", L"notification"},
        {ectStopStreaming, emtAudio, -1, L"Audio request failed", L"mic", L"notification"},
        {ectStopStreaming, -1, -1, L"Media request failed", L"icon", L"notification"},
        {ectTextMessage, -1, -1, L"Text message", L"text_message", L"notification"},
        {ectCallRequest, -1, 1, L"Call request", L"call", L"ringtone"},
        {ectCallRequest, -1, 0, L"Call request failed", L"call", L"notification"},
    };
    wsIcon = L"icon";
    wsSound = L"notification";
    wsCommandId = IntToStringW(m_ectType);
    for (const SNotificationRow& Row : Rows)
    {
        // For ectCallRequest with Enable false the row that wants 1 is skipped and the next,
        // wanting 0, gives "Call request failed" with the ordinary notification sound instead of
        // the ringtone.
        if (Row.m_ectType != m_ectType || (Row.m_iMediaType >= 0 && Row.m_iMediaType != m_emtMediaType) ||
            (Row.m_iEnable >= 0 && Row.m_iEnable != (m_bEnable ? 1 : 0)))
            continue;
        wsTitle = Row.m_wszTitle;
        wsIcon = Row.m_wszIcon;
        wsSound = Row.m_wszSound;
        return true;
    }
    return false;
}

} // namespace tvx
