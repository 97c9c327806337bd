// CLoginThrottle: see the header.
#include "manager/monitors/LoginThrottle.h"

#include <algorithm>

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

void CLoginThrottle::SetSettings(const SSettings& Settings)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Settings = Settings;
}

CLoginThrottle::SSettings CLoginThrottle::GetSettings()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Settings;
}

uint64_t CLoginThrottle::GetWait(const std::string& Address, uint64_t uiNow)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Entry = m_Addresses.find(Address);
    // An entry whose wait is over stays in the table, so this test also keeps the unsigned
    // subtraction below from wrapping. A wait that ends exactly at uiNow counts as over.
    if (Entry == m_Addresses.end() || Entry->second.m_uiWaitUntil <= uiNow)
    {
        return 0;
    }
    return Entry->second.m_uiWaitUntil - uiNow;
}

// The caller must hold m_Lock, since this walks and erases without taking it.
void CLoginThrottle::ForgetQuiet(uint64_t uiNow)
{
    for (auto Entry = m_Addresses.begin(); Entry != m_Addresses.end();)
    {
        const SEntry& Value = Entry->second;
        if (Value.m_uiWaitUntil <= uiNow && uiNow - Value.m_uiLastFailure >= m_Settings.m_uiForgetAfter)
        {
            Entry = m_Addresses.erase(Entry);
        }
        else
        {
            ++Entry;
        }
    }
}

bool CLoginThrottle::CountFailure(const std::string& Address, uint64_t uiNow, uint64_t* puiDelay)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto Found = m_Addresses.find(Address);
    // A quiet entry is reset here as well, because ForgetQuiet runs just when the table is full.
    // The reset also drops m_iEpisodes, so the next delay is the first one again.
    if (Found != m_Addresses.end() && Found->second.m_uiWaitUntil <= uiNow &&
        uiNow - Found->second.m_uiLastFailure >= m_Settings.m_uiForgetAfter)
    {
        Found->second = SEntry();
    }
    if (Found == m_Addresses.end())
    {
        if (m_Addresses.size() >= m_Settings.m_uiMaximumAddresses)
        {
            ForgetQuiet(uiNow);
        }
        // The sweep may have freed nothing, so the size is tested again. The empty test matters
        // with a maximum of 0, when there may be no entry to erase.
        if (m_Addresses.size() >= m_Settings.m_uiMaximumAddresses && !m_Addresses.empty())
        {
            const auto Oldest =
                std::min_element(m_Addresses.begin(), m_Addresses.end(),
                                 [](const auto& Left, const auto& Right)
                                 { return Left.second.m_uiLastFailure < Right.second.m_uiLastFailure; });
            m_Addresses.erase(Oldest);
        }
        Found = m_Addresses.emplace(Address, SEntry()).first;
    }
    SEntry& Entry = Found->second;
    Entry.m_uiLastFailure = uiNow;
    // A setting of 0 or less acts as 1: the very first failure then begins an episode.
    if (++Entry.m_iFailures < std::max(m_Settings.m_iAddressFailures, 1))
    {
        return false;
    }
    // An episode: the delay doubles with each one, up to the bound.
    Entry.m_iFailures = 0;
    uint64_t uiDelay = m_Settings.m_uiFirstDelay;
    // With the default settings the delays run 2, 4, 8 and so on to 256 seconds; the ninth episode
    // would give 512 and is cut to 300. Doubling stops at the bound, however many episodes there
    // were.
    for (int32_t i = 0; i < Entry.m_iEpisodes && uiDelay < m_Settings.m_uiLongestDelay; ++i)
    {
        uiDelay *= 2;
    }
    uiDelay = std::min(uiDelay, m_Settings.m_uiLongestDelay);
    ++Entry.m_iEpisodes;
    Entry.m_uiWaitUntil = uiNow + uiDelay;
    if (puiDelay != nullptr)
    {
        *puiDelay = uiDelay;
    }
    return true;
}

size_t CLoginThrottle::GetAddressCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Addresses.size();
}

} // namespace tvx
