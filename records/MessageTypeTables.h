// The types of monitor messages and of maintenance messages and their names.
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

// Values run from 0 to 39 without a gap. The zero member gives an unset monitor message a name of
// its own, which maintenance messages lack.
enum EMonitorMessageType : int32_t
{
    emmtUndefined = 0,
    emmtSetMonitorID = 1,
    emmtDeviceDisconnection = 2,
    emmtDeviceTextMessage = 3,
    emmtMonitorTextMessage = 4,
    emmtSetStreamHeader = 5,
    emmtSetMP4StreamHeader = 6,
    emmtPacket = 7,
    emmtMediaFilesList = 8,
    emmtPlaybackInitialization = 9,
    emmtNodeConnection = 10,
    emmtNodeDisconnection = 11,
    emmtDeviceAccessLevel = 12,
    emmtDiagnosticInformation = 13,
    emmtChannelControlValueChange = 14,
    emmtChannelRatesChange = 15,
    emmtWebContent = 16,
    emmtDynamicInputPortDefinition = 17,
    emmtDynamicOutputPortDefinition = 18,
    emmtDynamicInputPortRemoved = 19,
    emmtDynamicOutputPortRemoved = 20,
    emmtDynamicTemperatureReading = 21,
    emmtDynamicTemperatureReadingRemoved = 22,
    emmtCallResponse = 23,
    emmtDeviceTimestampSync = 24,
    emmtEncoderControlValueChange = 25,
    emmtNewMediaSection = 26,
    emmtMediaSectionNotFound = 27,
    emmtAbstractPlaybackNotFound = 28,
    emmtDeviceGeoFences = 29,
    emmtDeviceCommandRejected = 30,
    emmtDeviceStorageConditions = 31,
    emmtDeviceRoutingStatistics = 32,
    emmtClientConnected = 33,
    emmtClientDisconnected = 34,
    emmtClientData = 35,
    emmtControlConnected = 36,
    emmtControlDisconnected = 37,
    emmtControlData = 38,
    emmtSelfImageUpdate = 39,
};

// Counts the zero value as well: highest value 39 plus 1 gives 40. The enumerator, its row and
// this count have to change together.
constexpr int MONITOR_MESSAGE_TYPE_TABLE_SIZE = 40;
extern const SNameTableRow MonitorMessageTypeTable[MONITOR_MESSAGE_TYPE_TABLE_SIZE];

// Numbering starts at 1. The fixed int32_t base still lets a variable hold 0, and
// SMaintenanceMessage uses that for a record without a type. A new type that carries data also
// needs a case in SMaintenanceMessage::Sync; otherwise only its name is exchanged.
enum EMaintenanceMessageType : int32_t
{
    emntTestMessage = 1,
    emntTestMessageReceived = 2,
    emntSetUDPPortNumber = 3,
    emntReady = 4,
    emntNodeAttributes = 5,
    emntSetConnectionToken = 6,
    emntAlive = 7,
    emntUpgradeSoftware = 8,
    emntSendFeatures = 9,
    emntSoftwareUpgradeAvailable = 10,
    emntRequestFileContent = 11,
    emntFileRequestError = 12,
    emntSetDeviceAccessLevel = 13,
    emntChangeServerAddress = 14,
    emntDisconnect = 15,
    emntNodeLocalAddresses = 16,
    emntStartNewConnections = 17,
    emntEnableMediaMessages = 18,
    emntDeviceAllowedFeatures = 19,
    emntBinaryPacket = 20,
    emntMediaRecordingStatus = 21,
    emntPublishFile = 22,
    emntFilePublished = 23,
    emntError = 24,
    emntFindDevices = 25,
    emntDeviceUser = 26,
    emntDeviceImageAddress = 27,
};

// Values 1 to 27 need 27 rows. Zero gets none, unlike in the monitor table, so the count equals
// the highest value here rather than exceeding it by one.
constexpr int MAINTENANCE_MESSAGE_TYPE_TABLE_SIZE = 27;
// SMaintenanceMessage puts the type into XML by these names, not by number, so changing a name
// affects what a peer can read. The array's extern gives all includers one shared definition.
extern const SNameTableRow MaintenanceMessageTypeTable[MAINTENANCE_MESSAGE_TYPE_TABLE_SIZE];

} // namespace tvx
