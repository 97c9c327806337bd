// The event types of capture-device events and their names.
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

// Numbers are not grouped by subject: input ports sit at 35 to 37 and output ports at 80 and 81. A
// new type would take 86, with a row of its own and a larger table size, so that existing numbers
// stay put.
enum EEventType : int32_t
{
    // Zero stands for no particular event; SGeofenceList::UpdateFromEvent ignores it like every
    // type other than the two zone events.
    eetUndefined = 0,
    eetActiveLocationExistence = 1,
    eetAudioBitrateChange = 2,
    eetAudioChannelEnabled = 3,
    eetAudioChannelNameChange = 4,
    eetAudioChannelOpen = 5,
    eetAudioChannelRestart = 6,
    eetAudioSampleRateChange = 7,
    eetAudioEncodedSampleRateChange = 8,
    eetAudioNumberOfChannelsChange = 9,
    eetAudioToVideoChannelAttachment = 10,
    eetAudioDefaultChannelChange = 11,
    eetAudioOutBitrateChange = 12,
    eetAudioOutChannelEnabled = 13,
    eetAudioOutChannelNameChange = 14,
    eetAudioOutChannelOpen = 15,
    eetAudioOutChannelRestart = 16,
    eetAudioOutSampleRateChange = 17,
    eetAudioOutNumberOfChannelsChange = 18,
    eetAudioOutDefaultChannelChange = 19,
    eetMinimalPartialBatteryPowerChange = 20,
    eetMinimalPartialBatteryPowerDisabled = 21,
    eetBatteryPowerTooLow = 22,
    eetConnectionTechnologyChange = 23,
    eetConnectionProviderName = 24,
    eetDeviceConnected = 25,
    eetDeviceDisconnected = 26,
    eetDeviceOversleep = 27,
    eetLimitedDeviceAvailability = 28,
    eetDeviceRename = 29,
    eetDeviceTimeSet = 30,
    eetDeviceStorageFunctionalState = 31,
    eetDistanceTriggerDisabled = 32,
    eetDistanceTriggerActive = 33,
    eetGlobalTimeSupport = 34,
    eetInputPortRename = 35,
    eetInputPortValueSet = 36,
    eetInputPortWakeup = 37,
    eetMachineRestart = 38,
    eetMediaOutputStreamRemoved = 39,
    eetMediaOutputStreamsRemoved = 40,
    eetMaxPacketDataSizeChange = 41,
    eetMinimalTemperatureChange = 42,
    eetMinimalTemperatureRemoved = 43,
    eetMaximalTemperatureChange = 44,
    eetMaximalTemperatureRemoved = 45,
    eetTemperatureTooLow = 46,
    eetTemperatureTooHigh = 47,
    eetPhoneTextMessageChange = 48,
    eetPhoneTextSendingEnable = 49,
    eetPhoneTextSendingPossible = 50,
    eetPublicTextMessage = 51,
    eetSerialPortEnable = 52,
    eetSerialPortOpen = 53,
    eetSerialPortNameChange = 54,
    eetSerialPortBaudRateChange = 55,
    eetTextPhoneMinimalTime = 56,
    eetTextPhoneOnContactAlarm = 57,
    eetTextPhoneOnMotionDetection = 58,
    eetTextPhoneOnLocationEvent = 59,
    eetTextPhoneOnLowBattery = 60,
    eetTextPhoneOnBadTemperature = 61,
    eetTextPhoneOnStorageEvent = 62,
    eetRecordableStorageExistence = 63,
    eetRestartPeriodChange = 64,
    eetTargetPhoneTextEntryRemoved = 65,
    eetVideoChannelEnabled = 66,
    eetVideoChannelNameChange = 67,
    eetVideoChannelOpen = 68,
    eetVideoChannelRestart = 69,
    eetVideoBitrateChange = 70,
    eetVideoFramerateChange = 71,
    eetVideoImageSizeChange = 72,
    eetVideoSignalState = 73,
    eetVideoFrameRotationChange = 74,
    eetVisualMotionDetected = 75,
    eetVisualMotionDetectionEnabled = 76,
    eetVideoDefaultChannelChange = 77,
    eetVMDSpacialThresholdChange = 78,
    eetVMDLightThresholdChange = 79,
    eetOutputPortRename = 80,
    eetOutputPortValueSet = 81,
    eetECGHeartRate = 82,
    // Together with eetZoneExit this drives the geofence list: the event's index picks the fence,
    // and the type alone says which side the device is now on.
    eetZoneEntry = 83,
    eetZoneExit = 84,
    eetUserEvent = 85,
};

// The enumeration runs from 0 to 85, which is 86 values, so 85 rows cannot name them all. Raise
// this together with the definition: the bound is part of the array's type, and the two must
// agree.
constexpr int EVENT_TYPE_TABLE_SIZE = 85;
extern const SNameTableRow EventTypeTable[EVENT_TYPE_TABLE_SIZE];

// Goes from text to type by searching EventTypeTable through FindEnumValueByName. The match is
// exact, so a name differing only in case is not found. Use eetType only after a true result, as
// false means that no row supplied a value.
inline bool ParseEventTypeName(const wchar_t* wszName, EEventType& eetType)
{
    return FindEnumValueByName(EventTypeTable, wszName, eetType);
}

} // namespace tvx
