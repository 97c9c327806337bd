// The enumerations of devices, peers and their controls that records carry by name, and their name tables.
//
// Contract: each table is constant; a value may have no row (it is then never written) and, in the
// video rotation table only, two rows, of which the first is the one written. Names are compared
// exactly, case included (records/NameTable.h).
//
// Threads: read-only data; any thread.
#pragma once

#include <cstdint>

#include "records/NameTable.h"

namespace tvx
{

// The fixed int32_t base gives the enumeration a known width and lets it hold numbers that have no
// enumerator. Each enumerator's number must equal the number in its DeviceFeatureTable row, since
// that row is the only link between the two.
enum EDeviceFeature : int32_t
{
    edfUndefined = 0,
    edfWatchVideo = 1,
    edfHearAudio = 2,
    edfSetVideoParameters = 3,
    edfSetAudioParameters = 4,
    edfNaming = 5,
    edfEnabling = 6,
    edfSetPortValues = 7,
    edfRecordVideo = 8,
    edfRecordAudio = 9,
    edfResetDevice = 10,
    edfResetVideo = 11,
    edfResetAudio = 12,
    edfMoveCamera = 13,
    edfZoomCamera = 14,
    edfSaveCameraLocation = 15,
    edfResetCameraLocations = 16,
    edfPlayback = 17,
    edfModifyRecordings = 18,
    edfSetSMSParameters = 19,
    edfSetMiscParameters = 20,
    edfBroadcastVideo = 21,
    edfBroadcastAudio = 22,
    edfViewLocation = 23,
    edfViewSignal = 24,
    edfAddEvents = 25,
    edfViewBatteryStatus = 26,
    edfViewTimeAlive = 27,
    edfViewEvents = 28,
    edfViewLog = 29,
    edfViewMotionSensing = 30,
    edfViewFileTransfers = 31,
};

// Must equal the count of rows in the definition. Too small a number fails to compile; too large a
// one compiles and leaves zeroed rows with no name at the end. Adding a feature 32 would make this
// 33.
constexpr int DEVICE_FEATURE_TABLE_SIZE = 32;
// A namespace-level const has internal linkage unless declared extern, so the defining file has to
// see this line. Keeping the bound in the type lets a function template take the row count from
// the array, which is why callers pass a table without a length.
extern const SNameTableRow DeviceFeatureTable[DEVICE_FEATURE_TABLE_SIZE];

// Starts at 1 and has no enumerator for 0, so a zeroed field holds none of these types.
enum EApplicationType : int32_t
{
    eatDeviceProgram = 1,
    eatDeviceApplication = 2,
    eatMonitorApplication = 3,
    eatMonitorClientApplication = 4,
    eatTalvexClientApplication = 5,
    eatDeviceConfigApplication = 6,
    eatServerApplication = 7,
    eatServerService = 8,
    eatMediaFilePlayerApplication = 9,
    eatTransmitterApplication = 10,
    eatConsole = 11,
    eatMobileMonitor = 12,
    eatUserApplication = 13,
    eatAciveXControl = 14,
    eatTalvexServiceTool = 15,
    eatTalvexDiagnosticTool = 16,
    eatNetApplication = 17,
};

// One more than the 17 types, because the closing row with the null name is counted.
constexpr int APPLICATION_TYPE_TABLE_SIZE = 18;
extern const SNameTableRow ApplicationTypeTable[APPLICATION_TYPE_TABLE_SIZE];

// New platforms take the next free number, whatever their family: eplTalvexCU300 is 26, far from 3
// and 4. Moving an enumerator without its row would make records carry another platform's name.
enum EPlatform : int32_t
{
    eplUndefined = 0,
    eplEZKit561 = 1,
    eplBTXCM561 = 2,
    eplTalvexCU100 = 3,
    eplTalvexCU200 = 4,
    eplWin32 = 5,
    eplWin3264Bits = 6,
    eplLinuxX86 = 7,
    eplLinuxX8664Bits = 8,
    eplARMV4IWM6 = 9,
    eplLinuxDAVINCI = 10,
    eplARMIPhone = 11,
    eplARMAndroid = 12,
    eplARMSymbian = 13,
    eplLinuxDAVINCIV2 = 14,
    eplLinuxDAVINCIV3 = 15,
    eplLinuxDAVINCIV4 = 16,
    eplLinuxDAVINCIV5 = 17,
    eplLinuxDAVINCIV6 = 18,
    eplLinuxDAVINCIV7 = 19,
    eplLinuxDAVINCIV8 = 20,
    eplLinuxDAVINCIV9 = 21,
    eplLinuxDAVINCIV10 = 22,
    eplLinuxDAVINCIV11 = 23,
    eplLinuxDAVINCIV12 = 24,
    eplLinuxDAVINCIV13 = 25,
    eplTalvexCU300 = 26,
};

// Values 0 to 26, each with one row.
constexpr int PLATFORM_TABLE_SIZE = 27;
extern const SNameTableRow PlatformTable[PLATFORM_TABLE_SIZE];

enum EDeviceAccessLevel : int32_t
{
    edalUndefined = 0,
    edalForbidden = 1,
    edalSearchable = 2,
    edalAware = 3,
    edalLocationAware = 4,
    edalPassive = 5,
    edalActive = 6,
    edalAdvanced = 7,
    edalAdministrative = 8,
};

constexpr int DEVICE_ACCESS_LEVEL_TABLE_SIZE = 9;
extern const SNameTableRow DeviceAccessLevelTable[DEVICE_ACCESS_LEVEL_TABLE_SIZE];

// Zero is a real choice here, written as "Any", and not a mark for a missing value.
enum ETransportProtocol : int32_t
{
    etpAny = 0,
    etpTCP = 1,
    etpUDP = 2,
};

constexpr int TRANSPORT_PROTOCOL_TABLE_SIZE = 3;
extern const SNameTableRow TransportProtocolTable[TRANSPORT_PROTOCOL_TABLE_SIZE];

// A field left at emrUndefined has no text in MachineRoleTable, so it is never written.
enum EMachineRole : int32_t
{
    emrUndefined = 0,
    emrDevice = 1,
    emrServer = 2,
    emrLocal = 3,
};

// Three rows for four enumerators, as emrUndefined has none.
constexpr int MACHINE_ROLE_TABLE_SIZE = 3;
extern const SNameTableRow MachineRoleTable[MACHINE_ROLE_TABLE_SIZE];

enum EOperationLimit : int32_t
{
    eolUndefined = 0,
    eolNormalOperation = 1,
    eolCompleteShutdown = 2,
    eolWirelessModemsDisabled = 3,
};

constexpr int OPERATION_LIMIT_TABLE_SIZE = 4;
extern const SNameTableRow OperationLimitTable[OPERATION_LIMIT_TABLE_SIZE];

// As with the machine role, zero exists only in memory and has no name in a record.
enum EZoomDirection : int32_t
{
    ezdUndefined = 0,
    ezdIn = 1,
    ezdOut = 2,
};

// Two rows, for ezdIn and ezdOut. Giving ezdUndefined a name would make this 3 and would let the
// zero be written.
constexpr int ZOOM_DIRECTION_TABLE_SIZE = 2;
extern const SNameTableRow ZoomDirectionTable[ZOOM_DIRECTION_TABLE_SIZE];

enum EFocusDirection : int32_t
{
    efdUndefined = 0,
    efdNear = 1,
    efdFar = 2,
    efdAutomatic = 3,
};

constexpr int FOCUS_DIRECTION_TABLE_SIZE = 4;
extern const SNameTableRow FocusDirectionTable[FOCUS_DIRECTION_TABLE_SIZE];

enum EIrisDirection : int32_t
{
    eidUndefined = 0,
    eidOpen = 1,
    eidClose = 2,
    eidAutomatic = 3,
};

constexpr int IRIS_DIRECTION_TABLE_SIZE = 4;
extern const SNameTableRow IrisDirectionTable[IRIS_DIRECTION_TABLE_SIZE];

// esgsUnknown is the initial state of a summary channel and also the value its writer leaves out,
// so a missing attribute and an unknown state mean the same.
enum ESignalState : int32_t
{
    esgsUnknown = 0,
    esgsMissing = 1,
    esgsDetected = 2,
};

constexpr int SIGNAL_STATE_TABLE_SIZE = 3;
extern const SNameTableRow SignalStateTable[SIGNAL_STATE_TABLE_SIZE];

// ecsUnknown plays the same part for a device's battery in the summary.
enum EChargingState : int32_t
{
    ecsUnknown = 0,
    ecsNotCharging = 1,
    ecsCharging = 2,
    ecsFull = 3,
};

constexpr int CHARGING_STATE_TABLE_SIZE = 4;
extern const SNameTableRow ChargingStateTable[CHARGING_STATE_TABLE_SIZE];

enum ENetworkConnectionType : int32_t
{
    enctUnknown = 0,
    enctLocalHost = 1,
    enctEthernet = 2,
    enctWiFi = 3,
    enctCellular = 4,
    enctVPN = 5,
    enctUSB = 6,
    enctBluetooth = 7,
};

constexpr int NETWORK_CONNECTION_TYPE_TABLE_SIZE = 8;
extern const SNameTableRow NetworkConnectionTypeTable[NETWORK_CONNECTION_TYPE_TABLE_SIZE];

enum ESensorType : int32_t
{
    esntUndefined = 0,
    esntAngle = 1,
};

constexpr int SENSOR_TYPE_TABLE_SIZE = 2;
extern const SNameTableRow SensorTypeTable[SENSOR_TYPE_TABLE_SIZE];

// Byte order is part of the value: the 24-bit form has two enumerators, 2 and 3, that differ in
// nothing else.
enum ESensorEncoding : int32_t
{
    esneUndefined = 0,
    esneInt16LE = 1,
    esneInt24LE = 2,
    esneInt24BE = 3,
    esneFloat32LE = 4,
};

constexpr int SENSOR_ENCODING_TABLE_SIZE = 5;
extern const SNameTableRow SensorEncodingTable[SENSOR_ENCODING_TABLE_SIZE];

enum EParameterType : int32_t
{
    eprtUndefined = 0,
    eprtNumeric = 1,
    eprtOptions = 2,
    eprtBoolean = 3,
};

constexpr int PARAMETER_TYPE_TABLE_SIZE = 4;
extern const SNameTableRow ParameterTypeTable[PARAMETER_TYPE_TABLE_SIZE];

// Three values but more names than values: the older-style yes/no question and the true/false one
// both lead to 0 and 1.
enum EVideoRotationSupport : int32_t
{
    evrsNo = 0,
    evrsYes = 1,
    evrsViewerOnly = 2,
};

// Counts rows, not enumerators: three names that are written plus two that are only read, so 3 + 2
// = 5.
constexpr int VIDEO_ROTATION_SUPPORT_TABLE_SIZE = 5;
extern const SNameTableRow VideoRotationSupportTable[VIDEO_ROTATION_SUPPORT_TABLE_SIZE];

enum EGpsCellularMode : int32_t
{
    egcmNone = 0,
    egcmBase = 1,
    egcmAssisted = 2,
};

constexpr int GPS_CELLULAR_MODE_TABLE_SIZE = 3;
extern const SNameTableRow GpsCellularModeTable[GPS_CELLULAR_MODE_TABLE_SIZE];

// Zero is a working mode, eiomOnline, so a zeroed field cannot be told from a deliberate choice of
// it. The same holds for eacgFixed and epaDisable below.
enum EInitialOperationMode : int32_t
{
    eiomOnline = 0,
    eiomOffline = 1,
    eiomBroadcastRecording = 2,
    eiomOfflineRecording = 3,
    eiomLowPower = 4,
};

constexpr int INITIAL_OPERATION_MODE_TABLE_SIZE = 5;
extern const SNameTableRow InitialOperationModeTable[INITIAL_OPERATION_MODE_TABLE_SIZE];

enum EAudioChannelsGrouping : int32_t
{
    eacgFixed = 0,
    eacgMultipleSubchannels = 1,
    eacgMultipleChannels = 2,
};

constexpr int AUDIO_CHANNELS_GROUPING_TABLE_SIZE = 3;
extern const SNameTableRow AudioChannelsGroupingTable[AUDIO_CHANNELS_GROUPING_TABLE_SIZE];

enum EProcessingAction : int32_t
{
    epaDisable = 0,
    epaForwardAsIs = 1,
    epaTranscode = 2,
    epaNative = 3,
};

constexpr int PROCESSING_ACTION_TABLE_SIZE = 4;
extern const SNameTableRow ProcessingActionTable[PROCESSING_ACTION_TABLE_SIZE];

// Zero has a row, so unlike a machine role an undefined time source can be written by name.
enum ETimeSource : int32_t
{
    etsUndefined = 0,
    etsNTP = 1,
    etsGPS = 2,
};

constexpr int TIME_SOURCE_TABLE_SIZE = 3;
extern const SNameTableRow TimeSourceTable[TIME_SOURCE_TABLE_SIZE];

} // namespace tvx
