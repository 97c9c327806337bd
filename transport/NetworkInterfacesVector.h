// CNetworkInterfacesVector: the list behind INetworkInterfaces, with every operation but Update,
// which a derived class fills from the system by calling Set for each address it finds and then
// RemoveUnseen.
//
// Contract: Set keeps an entry's place when only its address changes (the old address is reported
// lost, the new one available); RemoveUnseen reports and removes the entries that the update did
// not see. Reports carry the provider given at construction. Kind and order come from the name
// (KindAndOrderFromName) unless the system's link category says better.
//
// Threads: any thread; every operation runs under the list's lock, reports included.
#pragma once

#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "transport/NetworkInterfaces.h"

namespace tvx
{

class INetworkConnectionsProvider;

class CNetworkInterfacesVector : public INetworkInterfaces
{
public:
    explicit CNetworkInterfacesVector(INetworkConnectionsProvider* pProvider);
    ~CNetworkInterfacesVector() override;
    CNetworkInterfacesVector(const CNetworkInterfacesVector&) = delete;
    CNetworkInterfacesVector& operator=(const CNetworkInterfacesVector&) = delete;

    int GetCount() override;
    const wchar_t* GetName(int iIndex) override;
    const char* GetAddress(int iIndex) override;
    const char* GetSecondAddress(int iIndex) override;
    const char* GetAnycastAddress(int iIndex) override;
    int GetKind(int iIndex) override;
    int GetOrder(int iIndex) override;
    void SetChangesHandler(INetworkAddressChangesListener* pHandler) override;
    bool CheckForChanges() override;
    bool EnableChangesCheck(bool bEnable) override;

    // Kind and order by the name alone (case-sensitive prefix and "contains" tests).
    static void KindAndOrderFromName(const wchar_t* wszName, int32_t* piKind, int32_t* piOrder);
    // Kind and order of a link category of the platform layer (EInterfaceCategory); false for an
    // unknown category.
    static bool KindAndOrderFromCategory(int iCategory, int32_t* piKind, int32_t* piOrder);

protected:
    // With the lock held (an update takes it). Returns true when the list changed. iCategory is
    // the platform's link category, or -1 to judge by the name.
    void ClearSeenMarks();
    bool Set(const wchar_t* wszName, const char* szAddress, const char* szSecondAddress,
             const char* szAnycastAddress, int iCategory);
    int RemoveUnseen();

    CMutualExclusion m_Lock;

private:
    bool IsInRange(int iIndex) const;
    void ReportNew(const SNetworkInterfaceEntry& Entry);
    void ReportLost(const SNetworkInterfaceEntry& Entry);

    std::vector<SNetworkInterfaceEntry> m_Entries;
    INetworkAddressChangesListener* m_pChangesHandler = nullptr;
    INetworkConnectionsProvider* m_pProvider;
    bool m_bChangesCheckEnabled = true;
};

} // namespace tvx
