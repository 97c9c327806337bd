// CLoginThrottle: slows the guessing of passwords. Failed logins are counted per remote address;
// once an address has failed a few times it waits a delay before any login from it is checked
// again, and every further episode doubles the delay up to a bound. An address that stays quiet for
// a while is forgotten. (The per-conversation count, which ends a conversation after a few
// failures, is kept with the conversation by the manager.)
//
// Contract: times are monotonic microseconds given by the caller. A login that is checked and
// succeeds is never delayed by this class; it only refuses the checking of logins from an address
// while that address waits. The number of addresses kept is bounded: when full, the entry that
// failed longest ago makes room. CountFailure answers true once per episode (the caller logs it).
//
// Threads: any thread; one lock guards the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CLoginThrottle
{
public:
    struct SSettings
    {
        // Failures of one conversation after which it ends.
        int32_t m_iConversationFailures = 3;
        // Failures of one address after which it waits.
        int32_t m_iAddressFailures = 5;
        uint64_t m_uiFirstDelay = 2000000;
        uint64_t m_uiLongestDelay = 300000000;
        // An address without a failure for this long starts anew.
        uint64_t m_uiForgetAfter = 900000000;
        size_t m_uiMaximumAddresses = 4096;
    };

    CLoginThrottle() = default;
    CLoginThrottle(const CLoginThrottle&) = delete;
    CLoginThrottle& operator=(const CLoginThrottle&) = delete;

    void SetSettings(const SSettings& Settings);
    SSettings GetSettings();
    // Microseconds the address still waits before a login from it is checked (0: none).
    uint64_t GetWait(const std::string& Address, uint64_t uiNow);
    // Counts a failed login of the address; true when it began a waiting episode, whose length
    // *puiDelay gets.
    bool CountFailure(const std::string& Address, uint64_t uiNow, uint64_t* puiDelay);
    size_t GetAddressCount();

private:
    struct SEntry
    {
        int32_t m_iFailures = 0;
        int32_t m_iEpisodes = 0;
        uint64_t m_uiLastFailure = 0;
        uint64_t m_uiWaitUntil = 0;
    };
    void ForgetQuiet(uint64_t uiNow);

    CMutualExclusion m_Lock;
    SSettings m_Settings;
    std::map<std::string, SEntry> m_Addresses;
};

} // namespace tvx
