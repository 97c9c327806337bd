// What the manager's tests over real sockets share: a bounded wait for a condition another thread
// makes true, a connections provider without an interface list (so that connecting to a server
// opens one conversation, not one from each local address), and the logged texts that hold a
// given text.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/RecordingLogger.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx::test
{

// Waits (bounded) until the condition holds; answers whether it did.
template <class F>
bool Eventually(F Condition)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CSingleAddressProvider : public CSocketConnectionsProvider
{
public:
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

inline std::vector<std::string> LoggedWith(CRecordingLogger& Logger, const char* szText)
{
    std::vector<std::string> Found;
    for (const auto& Message : Logger.Messages())
        if (Message.m_sText.find(szText) != std::string::npos)
            Found.push_back(Message.m_sText);
    return Found;
}

} // namespace tvx::test
