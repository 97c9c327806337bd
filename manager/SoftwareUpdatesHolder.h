// CSoftwareUpdatesHolder: the software-updates configuration and the table of available updates
// that the peer identification consults before it offers a peer an upgrade.
//
// Contract: the table is keyed by (application type, platform); FindUpdate offers only a strictly
// newer version (signed comparison) and leaves its outputs untouched when it offers none. The
// holder keeps ownership of its configuration. AddUpdate fills the table (nothing in the engine
// does; a host or a test may).
//
// Threads: complete before the polling threads start and only read afterwards; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "records/SoftwareUpdatesConfiguration.h"

namespace tvx
{

class CSoftwareUpdatesHolder
{
public:
    CSoftwareUpdatesHolder();
    ~CSoftwareUpdatesHolder();
    CSoftwareUpdatesHolder(const CSoftwareUpdatesHolder&) = delete;
    CSoftwareUpdatesHolder& operator=(const CSoftwareUpdatesHolder&) = delete;

    CSoftwareUpdatesConfiguration& GetConfiguration();
    bool FindUpdate(int32_t iApplicationType, int32_t iPlatform, int32_t iCurrentVersion,
                    std::wstring& Directory, std::wstring& File, int32_t& iSize, int32_t& iVersion) const;
    void AddUpdate(int32_t iApplicationType, int32_t iPlatform, int32_t iVersion, const std::wstring& File,
                   int32_t iSize);

private:
    struct SUpdateEntry
    {
        int32_t m_iVersion = 0;
        std::wstring m_wsFile;
        int32_t m_iSize = 0;
    };
    struct SRecord
    {
        std::map<std::pair<int32_t, int32_t>, SUpdateEntry> m_Updates;
        CSoftwareUpdatesConfiguration m_Configuration;
    };

    std::unique_ptr<SRecord> m_pRecord;
};

} // namespace tvx
