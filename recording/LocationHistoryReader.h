// LocationHistoryReader: the positions a device reported while a recording was made, read back
// from the location files of the recording's folder for its playback.
//
// Contract: set the device id and the folder, then Open collects, in this order,
// "ServerLocations.txt", "DeviceLocations_<id>.txt" and the folder's "LocationsLog_*.txt" files
// (by name); missing or unreadable files are skipped. FindNextLocation answers the newest
// position of the device at or before an instant that it has not answered yet: the files are
// asked in order, the first that knows the answer decides.
//
// Threads: owned and used by one playback agent under its lock; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

class CLocationsHistory;

class LocationHistoryReader
{
public:
    LocationHistoryReader();
    ~LocationHistoryReader();
    LocationHistoryReader(const LocationHistoryReader&) = delete;
    LocationHistoryReader& operator=(const LocationHistoryReader&) = delete;

    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    // The recording's folder; a trailing separator is added when missing.
    void SetFolder(const std::wstring& wsFolder);
    void Open();
    // uiTime is a UTC file time (100 ns units since 1601).
    bool FindNextLocation(uint64_t uiTime, SLocationInfo& Location);
    void Close();
    // The paths of the files opened, in the order they are asked.
    std::vector<std::wstring> GetFilePaths() const;
    // Lines the last FindNextLocation read, over every file it asked.
    uint32_t GetLastIterationCount() const { return m_uiLastIterations; }

private:
    void AddFile(const std::wstring& wsPath);

    int32_t m_iDeviceID = 0;
    std::wstring m_wsFolder;
    std::vector<std::unique_ptr<CLocationsHistory>> m_Files;
    uint32_t m_uiLastIterations = 0;
};

} // namespace tvx
