// CDeviceWebSettings: the settings of the device pages and queries that a host may change: the
// domains the cross-domain policy names (none by default, so browser plug-ins of other sites get no
// access) and the address of the outside map service's script that the map page loads (no default:
// without one the map page shows its links and says the map is unavailable).
//
// Contract: one process-wide set of values; Set before the manager starts, Get from any handler.
// Set keeps only domains that can stand in the policy's attribute (letters, digits, '.', '-', '*'
// as the first label) and a map address that is an http(s) URL without quotes, angle brackets or
// spaces; it answers false when it left something out.
//
// Threads: any thread; a lock guards the values, Get answers a copy.
#pragma once

#include <string>
#include <vector>

namespace tvx
{

struct SDeviceWebSettings
{
    std::vector<std::string> m_CrossDomainDomains;
    std::string m_MapServiceScript;
};

class CDeviceWebSettings
{
public:
    static bool Set(const SDeviceWebSettings& Settings);
    static SDeviceWebSettings Get();

    static bool IsUsableDomain(const std::string& Domain);
    static bool IsUsableScriptAddress(const std::string& Address);
};

} // namespace tvx
