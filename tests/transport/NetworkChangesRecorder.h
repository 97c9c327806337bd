// Records the address reports of an interface list as "+name address order/kind;" for a new and
// "-..." for a lost address.
#pragma once

#include <mutex>
#include <string>

#include "foundation/Utf8.h"
#include "transport/NetworkAddressChangesListener.h"

namespace tvx::test
{

class CNetworkChangesRecorder : public INetworkAddressChangesListener
{
public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void Disconnect() override {}
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const wchar_t* wszName, int32_t iOrder,
                                 int32_t iKind, const char* szAddress) override
    {
        Add('+', wszName, iOrder, iKind, szAddress);
    }
    void HandleLocalAddressList(INetworkConnectionsProvider*, const wchar_t* wszName, int32_t iOrder,
                                int32_t iKind, const char* szAddress) override
    {
        Add('-', wszName, iOrder, iKind, szAddress);
    }
    // What was reported since the last call.
    std::string Take()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::string Result;
        Result.swap(m_Reports);
        return Result;
    }

private:
    void Add(char cSign, const wchar_t* wszName, int32_t iOrder, int32_t iKind, const char* szAddress)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Reports += cSign + WideToUtf8(std::wstring(wszName)) + " " + szAddress + " " +
                     std::to_string(iOrder) + "/" + std::to_string(iKind) + ";";
    }

    std::mutex m_Mutex;
    std::string m_Reports;
};

} // namespace tvx::test
