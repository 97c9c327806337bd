/*
 * Keeps one process-wide settings value behind a mutex and filters what goes into it. Set checks
 * its input into a fresh copy and replaces the stored value as a whole, so a reader sees either
 * the old set or the new one, not a mixture. Get copies the value out under the same lock.
 */
#include "web/DeviceWebSettings.h"

#include <mutex>

namespace tvx
{
namespace
{

std::mutex& SettingsLock()
{
    static std::mutex Lock;
    return Lock;
}

// Hands out a reference to the shared value, so a caller must hold SettingsLock for as long as it
// uses it.
SDeviceWebSettings& StoredSettings()
{
    static SDeviceWebSettings Settings;
    return Settings;
}

} // namespace

bool CDeviceWebSettings::IsUsableDomain(const std::string& Domain)
{
    if (Domain.empty() || Domain.size() > 253)
    {
        return false;
    }
    for (size_t i = 0; i < Domain.size(); ++i)
    {
        const char c = Domain[i];
        const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '.' || c == '-';
        // A wildcard only as a whole first label ("*.example.org"), never alone.
        const bool bWildcard = c == '*' && i == 0 && Domain.size() > 2 && Domain[1] == '.';
        // So "*.a" passes, while "*", "*.", "*a.org" and "a.*" are refused.
        if (!bPlain && !bWildcard)
        {
            return false;
        }
    }
    return true;
}

bool CDeviceWebSettings::IsUsableScriptAddress(const std::string& Address)
{
    if (Address.rfind("https://", 0) != 0 && Address.rfind("http://", 0) != 0)
    {
        return false;
    }
    for (char c : Address)
    {
        // The cast makes bytes from 0x80 up compare as large numbers even where char is signed, so
        // non-ASCII text falls under the 0x7F test.
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F || c == '"' ||
            c == '\'' || c == '<' || c == '>' || c == '\\')
        {
            return false;
        }
    }
    return true;
}

bool CDeviceWebSettings::Set(const SDeviceWebSettings& Settings)
{
    // Starts out empty, so Set replaces the earlier settings and does not add to them.
    SDeviceWebSettings Kept;
    bool bAll = true;
    for (const std::string& Domain : Settings.m_CrossDomainDomains)
    {
        if (IsUsableDomain(Domain))
        {
            Kept.m_CrossDomainDomains.push_back(Domain);
        }
        else
        {
            bAll = false;
        }
    }
    // An empty address is a valid way to have no map script and does not turn the result false.
    if (!Settings.m_MapServiceScript.empty())
    {
        if (IsUsableScriptAddress(Settings.m_MapServiceScript))
        {
            Kept.m_MapServiceScript = Settings.m_MapServiceScript;
        }
        else
        {
            bAll = false;
        }
    }
    std::lock_guard<std::mutex> Guard(SettingsLock());
    // Stored even when something was refused: the good domains take effect, and a refused script
    // address leaves none set.
    StoredSettings() = Kept;
    return bAll;
}

SDeviceWebSettings CDeviceWebSettings::Get()
{
    std::lock_guard<std::mutex> Guard(SettingsLock());
    return StoredSettings();
}

} // namespace tvx
