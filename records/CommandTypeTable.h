// The command types of capture-device commands and their names.
//
// Contract: each table is constant; a value without a row is never written, and names are compared
// exactly, case included (records/NameTable.h).
//
// Threads: read-only data; any thread.
#pragma once

#include <cstdint>

#include "records/NameTable.h"

namespace tvx
{

// The type is fixed to int32_t, so a variable can hold numbers outside 0 to 114, and code that
// switches over it needs a default branch. Being unscoped, the values convert to plain integers
// without a cast, as the integer command type of the access level rows needs, and their names
// stand directly in the namespace, where the prefix keeps them apart.
enum ECommandType : int32_t
{
    // Zero is the undefined type, so a zero-initialized command type names no command.
    ectUndefined = 0,
    ectStartStreaming = 1,
    ectStopStreaming = 2,
    ectSetBitRate = 3,
    ectSetFrameRate = 4,
    ectSetImageSize = 5,
    ectSetChannelName = 6,
    ectSetDeviceName = 7,
    ectSetInterlace = 8,
    ectSetSampleRate = 9,
    ectSetNumberOfChannels = 10,
    ectSetChannelAttributes = 11,
    ectSetPortValue = 12,
    ectStartRecording = 13,
    ectStopRecording = 14,
    ectSetOutputPortName = 15,
    ectSetInputPortName = 16,
    ectRestartMachine = 17,
    ectEnableChannel = 18,
    ectRestartChannel = 19,
    ectRefreshEncoder = 20,
    ectMoveCamera = 21,
    ectSaveCameraLocation = 22,
    ectMoveCameraToLocation = 23,
    ectZoomCamera = 24,
    ectSetCameraLocationName = 25,
    ectEmptyLocationsList = 26,
    ectFocus = 27,
    ectSetIris = 28,
    ectDisplayCameraMenu = 29,
    ectGoToPresetNumber = 30,
    ectSetCameraPresetName = 31,
    ectRemoveCameraPreset = 32,
    ectEmptyCameraPresetsList = 33,
    ectSetDefaultCameraLocation = 34,
    ectGetRecordingsList = 35,
    ectInitializePlayback = 36,
    ectClosePlayback = 37,
    ectStartPlayback = 38,
    ectStopPlayback = 39,
    ectSetPlaybackPosition = 40,
    ectPausePlayback = 41,
    ectPlaybackSetAlive = 42,
    ectSetPlaybackFrameRate = 43,
    ectRenameRecording = 44,
    ectDeleteRecording = 45,
    ectStartStreamingMultipleChannels = 46,
    ectSetMaximalPacketDataSize = 47,
    ectRestartController = 48,
    ectSetPhoneTextMessage = 49,
    ectSetTargetPhoneEntry = 50,
    ectRemoveTargetPhoneEntry = 51,
    ectEnableSendingPhoneTextMessages = 52,
    ectGetAccessLevel = 53,
    ectSetTime = 54,
    ectAttachAudioChannelToVideo = 55,
    ectSetDefaultChannelIndex = 56,
    ectDeleteDirectory = 57,
    ectSendMediaHeaders = 58,
    ectRequestFileContent = 59,
    ectRequestDiagnosticInformation = 60,
    ectSendSMS = 61,
    ectAddUserEvent = 62,
    ectSendSMSOnContactAlarm = 63,
    ectSendSMSOnMotionDetection = 64,
    ectSendSMSOnLocationEvent = 65,
    ectSendSMSOnLowBatteryEvent = 66,
    ectSendSMSOnTemperatureEvent = 67,
    ectSendSMSOnStorageEvent = 68,
    ectSetDistanceTrigger = 69,
    ectSetVMDRectangle = 70,
    ectSetChannelControlValue = 71,
    ectSetPlaybackSpeed = 72,
    ectSendImageSMS = 73,
    ectSetMinimalTimeBetweenMessages = 74,
    ectWebServiceGet = 75,
    ectWebServicePost = 76,
    ectWebServiceContinue = 77,
    ectSetRestartPeriod = 78,
    ectTextMessage = 79,
    ectSetMediaOutputStream = 80,
    ectDeleteMediaOutputStream = 81,
    ectDeleteAllMediaOutputStreams = 82,
    ectSetDynamicPortValue = 83,
    ectSetVMDOutputPort = 84,
    ectSleepMinutes = 85,
    ectSleepUntil = 86,
    ectSleepIndefinitely = 87,
    ectSetVMDSpacialThreshold = 88,
    ectSetVMDLightThreshold = 89,
    ectEnableVMD = 90,
    ectSetCameraPowerOutputPort = 91,
    ectSetMinimalPartialBatteryPower = 92,
    ectPlaybackNextMediaFile = 93,
    ectSetMinimumTemperature = 94,
    ectSetMaximumTemperature = 95,
    ectSetPlaybackTime = 96,
    ectAllowUserDeviceAccess = 97,
    ectCallRequest = 98,
    ectResendPlaybackPacket = 99,
    ectSetEncoderControlValue = 100,
    ectCloneMediaSection = 101,
    ectSetVideoFrameRotation = 102,
    ectInitializeAbstractPlayback = 103,
    ectSetTimezone = 104,
    ectSetGeoFences = 105,
    ectSetBaudRate = 106,
    ectConnect = 107,
    ectDisconnect = 108,
    ectSend = 109,
    ectConnectControl = 110,
    ectDisconnectControl = 111,
    ectSendControl = 112,
    ectGetSelfImageUpdate = 113,
    // The values run from 0 to this one without a gap. A type added after it raises the number of
    // values, which the size of the name table matches.
    ectStopAllStreams = 114,
};

// Equals the number of values above, 0 to 114. The array definition has to agree: too many rows do
// not compile, while missing ones would be filled with zero-initialized rows.
constexpr int COMMAND_TYPE_TABLE_SIZE = 115;
// The extern is needed because a const array at namespace scope is otherwise private to each
// source file. The size is part of the type, so a lookup can know where the table ends.
extern const SNameTableRow CommandTypeTable[COMMAND_TYPE_TABLE_SIZE];

// The access level each command type requires; a type without a row requires the highest level.
struct SCommandAccessLevelRow
{
    // Matched by number, so renumbering a command type would move its access level to another
    // command unless the row is built from the enum's name.
    int32_t m_iCommandType;
    int32_t m_iAccessLevel;
};

// Two fewer than the name table, so at least two command types have no row and fall under the rule
// for missing ones.
constexpr int COMMAND_ACCESS_LEVEL_TABLE_SIZE = 113;
extern const SCommandAccessLevelRow CommandAccessLevelTable[COMMAND_ACCESS_LEVEL_TABLE_SIZE];

// Ties the general name lookup to the command table and its enum. The lookup's result is passed
// on, and callers should test it before they use ectType.
inline bool ParseCommandTypeName(const wchar_t* wszName, ECommandType& ectType)
{
    return FindEnumValueByName(CommandTypeTable, wszName, ectType);
}

} // namespace tvx
