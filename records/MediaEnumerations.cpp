/*
 * Holds the fixed text for the numeric values of the media and storage enumerations. Records write
 * and match these strings, so they are part of the XML format: changing one, even in case or
 * spacing, stops documents with the earlier text from matching. The values must stay in step with
 * the enumerators in the header. Surplus rows fail to compile against the declared size, but too
 * few rows do not.
 */
#include "records/MediaEnumerations.h"

namespace tvx
{

const SNameTableRow MediaTypeTable[MEDIA_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Video"},
    {2, L"Audio"},
    {3, L"Playback Video"},
    {4, L"Playback Audio"},
    {5, L"Mixed"},
    {6, L"Video Out"},
    {7, L"Audio Out"},
    {8, L"End Of Stream"},
    {9, L"ECG Stream"},
    {10, L"Diagnostic Stream"},
    {11, L"General"},
    {12, L"Temperature"},
    {13, L"Serial Port"},
    {14, L"Serial Port Out"},
    {15, L"Ethernet"},
};

const SNameTableRow MediaFileTypeTable[MEDIA_FILE_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Audio File"},
    {2, L"Video File"},
    {3, L"Mixed File"},
    {4, L"Files Folder"},
    {5, L"Locations Log"},
    {6, L"JPEG Image File"},
    {7, L"Events Log"},
    {8, L"Debug Log"},
    {9, L"Transfers List"},
    {10, L"Modem Diagnostic Log"},
};

// Unlike the other tables here, this one gives zero a real meaning instead of an undefined,
// unknown or none entry.
const SNameTableRow MediaStreamDestinationTable[MEDIA_STREAM_DESTINATION_TABLE_SIZE] = {
    {0, L"Broadcast"},
    {1, L"Recording"},
};

const SNameTableRow PlaybackTypeTable[PLAYBACK_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Media"},
    {2, L"Location"},
};

const SNameTableRow StorageSourceTable[STORAGE_SOURCE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Recording"},
    {2, L"Software Update"},
    {3, L"Downloads"},
};

const SNameTableRow RemoteFileSystemTypeTable[REMOTE_FILE_SYSTEM_TYPE_TABLE_SIZE] = {
    {0, L"None"},
    {1, L"SMB"},
    {2, L"NFS"},
    {3, L"USB"},
};

const SNameTableRow StorageFunctionalStateTable[STORAGE_FUNCTIONAL_STATE_TABLE_SIZE] = {
    {0, L"Unknown"}, {1, L"OK"},     {2, L"Read Only"}, {3, L"Full"},
    {4, L"Limited"}, {5, L"Faulty"}, {6, L"Missing"},
};

const SNameTableRow StorageHostTypeTable[STORAGE_HOST_TYPE_TABLE_SIZE] = {
    {0, L"Undefined"},
    {1, L"Device"},
    {2, L"Node"},
    {3, L"Monitor"},
};

} // namespace tvx
