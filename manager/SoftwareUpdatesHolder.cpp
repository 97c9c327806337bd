/*
 * Looks up whether a newer version exists for an application type and platform, in a table that
 * AddUpdate fills. Table and configuration share one heap record that lives as long as the holder,
 * so the reference from GetConfiguration is valid until then.
 */
#include "manager/SoftwareUpdatesHolder.h"

namespace tvx
{

CSoftwareUpdatesHolder::CSoftwareUpdatesHolder()
    : m_pRecord(std::make_unique<SRecord>())
{
}

CSoftwareUpdatesHolder::~CSoftwareUpdatesHolder() = default;

CSoftwareUpdatesConfiguration& CSoftwareUpdatesHolder::GetConfiguration()
{
    return m_pRecord->m_Configuration;
}

bool CSoftwareUpdatesHolder::FindUpdate(int32_t iApplicationType, int32_t iPlatform, int32_t iCurrentVersion,
                                        std::wstring& Directory, std::wstring& File, int32_t& iSize,
                                        int32_t& iVersion) const
{
    const auto Found = m_pRecord->m_Updates.find({iApplicationType, iPlatform});
    // An equal version is no update: a stored 7 is offered to a peer at 6, but not to one at 7.
    if (Found == m_pRecord->m_Updates.end() || Found->second.m_iVersion <= iCurrentVersion)
    {
        return false;
    }
    // Entries hold no directory, so the caller always gets an empty one with an offer.
    Directory.clear();
    File = Found->second.m_wsFile;
    iSize = Found->second.m_iSize;
    iVersion = Found->second.m_iVersion;
    return true;
}

void CSoftwareUpdatesHolder::AddUpdate(int32_t iApplicationType, int32_t iPlatform, int32_t iVersion,
                                       const std::wstring& File, int32_t iSize)
{
    // Replaces an earlier entry for the same pair, even one with a higher version.
    m_pRecord->m_Updates[{iApplicationType, iPlatform}] = SUpdateEntry{iVersion, File, iSize};
}

} // namespace tvx
