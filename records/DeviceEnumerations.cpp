/*
 * Supplies the rows that pair enumeration numbers with the wide text standing for them in records.
 * Record code hands a whole table to a helper, which goes from number to text when writing and
 * from text to number when reading; SSummaryChannelItem::Sync does so with SignalStateTable. The
 * arrays get external linkage and their bounds from the header's extern declarations, so a row
 * added here also needs its size constant raised there. Texts are matched exactly, so changing a
 * literal changes which records can be read.
 */
#include "records/DeviceEnumerations.h"

namespace tvx
{

// Position and value agree here, 0 to 31, which makes 32 rows. That is not a rule for the tables
// below, so look a value up by its number, not by its position.
const SNameTableRow DeviceFeatureTable[DEVICE_FEATURE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Watch Video"},
    {2, L"Hear Audio"},
    {3, L"Set Video Parameters"},
    {4, L"Set Audio Parameters"},
    {5, L"Naming"},
    {6, L"Enabling"},
    {7, L"Set Port Values"},
    {8, L"Record Video"},
    {9, L"Record Audio"},
    {10, L"Reset Device"},
    {11, L"Reset Video"},
    {12, L"Reset Audio"},
    {13, L"Move Camera"},
    {14, L"Zoom Camera"},
    {15, L"Save Camera Location"},
    {16, L"Reset Camera Locations"},
    {17, L"Playback"},
    {18, L"Modify Recordings"},
    {19, L"Set SMS Parameters"},
    {20, L"Set Misc Parameters"},
    {21, L"Broadcast Video"},
    {22, L"Broadcast Audio"},
    {23, L"View Location"},
    {24, L"View Signal"},
    {25, L"Add Events"},
    {26, L"View Battery Status"},
    {27, L"View Time Alive"},
    {28, L"View Events"},
    {29, L"View Log"},
    {30, L"View Motion Sensing"},
    {31, L"View File Transfers"},
};

// Types run from 1 to 17 and the last row, with a null name, closes the table; it counts towards
// the 18. A new type belongs above that row.
const SNameTableRow ApplicationTypeTable[APPLICATION_TYPE_TABLE_SIZE] = {
    {1, L"Device Program"},
    {2, L"Device Application"},
    {3, L"Monitor Application"},
    {4, L"Monitor Client Application"},
    {5, L"Talvex Client Application"},
    {6, L"Device Config Application"},
    {7, L"Server Application"},
    {8, L"Server Service"},
    {9, L"Media File Player Application"},
    {10, L"Transmitter Application"},
    {11, L"Console"},
    {12, L"Mobile Monitor"},
    {13, L"User Application"},
    {14, L"AciveX Control"},
    {15, L"Talvex Service Tool"},
    {16, L"Talvex Diagnostic Tool"},
    {17, L".Net Application"},
    {0, nullptr},
};

// Numbers follow no family grouping: eplLinuxDAVINCI is 10, while its numbered successors start at
// 14, so version n has value n + 12 (v2 is 14, v13 is 25).
const SNameTableRow PlatformTable[PLATFORM_TABLE_SIZE] = {
    {0, L"Undefined"},          {1, L"EZ-Kit 561"},         {2, L"BTX CM 561"},
    {3, L"Talvex CU-100"},      {4, L"Talvex CU-200"},      {5, L"Win32"},
    {6, L"Win32 64 bits"},      {7, L"Linux x86"},          {8, L"Linux x86 64 bits"},
    {9, L"ARMV4I WM6"},         {10, L"Linux DAVINCI"},     {11, L"ARM iPhone"},
    {12, L"ARM Android"},       {13, L"ARM Symbian"},       {14, L"Linux DAVINCI v2"},
    {15, L"Linux DAVINCI v3"},  {16, L"Linux DAVINCI v4"},  {17, L"Linux DAVINCI v5"},
    {18, L"Linux DAVINCI v6"},  {19, L"Linux DAVINCI v7"},  {20, L"Linux DAVINCI v8"},
    {21, L"Linux DAVINCI v9"},  {22, L"Linux DAVINCI v10"}, {23, L"Linux DAVINCI v11"},
    {24, L"Linux DAVINCI v12"}, {25, L"Linux DAVINCI v13"}, {26, L"Talvex CU-300"},
};

const SNameTableRow DeviceAccessLevelTable[DEVICE_ACCESS_LEVEL_TABLE_SIZE] = {
    {0, L"Undefined"}, {1, L"Forbidden"}, {2, L"Searchable"}, {3, L"Aware"},          {4, L"Location Aware"},
    {5, L"Passive"},   {6, L"Active"},    {7, L"Advanced"},   {8, L"Administrative"},
};

const SNameTableRow TransportProtocolTable[TRANSPORT_PROTOCOL_TABLE_SIZE] = {
    {0, L"Any"},
    {1, L"TCP"},
    {2, L"UDP"},
};

// Rows run downwards from 3 to 1, so position 0 holds emrLocal. emrUndefined has no row and
// therefore no text.
const SNameTableRow MachineRoleTable[MACHINE_ROLE_TABLE_SIZE] = {
    {3, L"Local"},
    {2, L"Server"},
    {1, L"Device"},
};

const SNameTableRow OperationLimitTable[OPERATION_LIMIT_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Normal Operation"},
    {2, L"Complete Shutdown"},
    {3, L"Wireless Modems Disabled"},
};

// ezdUndefined has no row, unlike the zero of the focus and iris tables, so an unset zoom
// direction cannot be written by name.
const SNameTableRow ZoomDirectionTable[ZOOM_DIRECTION_TABLE_SIZE] = {
    {1, L"In"},
    {2, L"Out"},
};

const SNameTableRow FocusDirectionTable[FOCUS_DIRECTION_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Near"},
    {2, L"Far"},
    {3, L"Automatic"},
};

const SNameTableRow IrisDirectionTable[IRIS_DIRECTION_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Open"},
    {2, L"Close"},
    {3, L"Automatic"},
};

// Zero has a row, so "Unknown" is understood when read; leaving it out of a summary is the work of
// the test in SSummaryChannelItem::Sync, not of this table.
const SNameTableRow SignalStateTable[SIGNAL_STATE_TABLE_SIZE] = {
    {0, L"Unknown"},
    {1, L"Missing"},
    {2, L"Detected"},
};

const SNameTableRow ChargingStateTable[CHARGING_STATE_TABLE_SIZE] = {
    {0, L"Unknown"},
    {1, L"Not Charging"},
    {2, L"Charging"},
    {3, L"Full"},
};

const SNameTableRow NetworkConnectionTypeTable[NETWORK_CONNECTION_TYPE_TABLE_SIZE] = {
    {0, L"Unknown"},  {1, L"Local host"}, {2, L"Ethernet"}, {3, L"WiFi"},
    {4, L"Cellular"}, {5, L"VPN"},        {6, L"USB"},      {7, L"Bluetooth"},
};

const SNameTableRow SensorTypeTable[SENSOR_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Angle"},
};

const SNameTableRow SensorEncodingTable[SENSOR_ENCODING_TABLE_SIZE] = {
    {0, L"Undefined"}, {1, L"Int16LE"}, {2, L"Int24LE"}, {3, L"Int24BE"}, {4, L"Float32LE"},
};

const SNameTableRow ParameterTypeTable[PARAMETER_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Numeric"},
    {2, L"Options"},
    {3, L"Boolean"},
};

// Two spellings are accepted for 0 and for 1, and the first row found is the one written, so "No"
// and "Yes" must stay ahead of "False" and "True". A record read with "True" gives evrsYes and is
// written back as "Yes".
const SNameTableRow VideoRotationSupportTable[VIDEO_ROTATION_SUPPORT_TABLE_SIZE] = {
    {0, L"No"}, {1, L"Yes"}, {2, L"Viewer Only"}, {0, L"False"}, {1, L"True"},
};

const SNameTableRow GpsCellularModeTable[GPS_CELLULAR_MODE_TABLE_SIZE] = {
    {0, L"None"},
    {1, L"Base"},
    {2, L"Assisted"},
};

const SNameTableRow InitialOperationModeTable[INITIAL_OPERATION_MODE_TABLE_SIZE] = {
    {0, L"Online"},    {1, L"Offline"}, {2, L"Broadcast Recording"}, {3, L"Offline Recording"},
    {4, L"Low Power"},
};

const SNameTableRow AudioChannelsGroupingTable[AUDIO_CHANNELS_GROUPING_TABLE_SIZE] = {
    {0, L"Fixed"},
    {1, L"Multiple Subchannels"},
    {2, L"Multiple Channels"},
};

const SNameTableRow ProcessingActionTable[PROCESSING_ACTION_TABLE_SIZE] = {
    {0, L"Disable"},
    {1, L"Forward As Is"},
    {2, L"Transcode"},
    {3, L"Native"},
};

const SNameTableRow TimeSourceTable[TIME_SOURCE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"NTP"},
    {2, L"GPS"},
};

} // namespace tvx
