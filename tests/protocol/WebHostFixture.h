// The fixture of the web surface tests: a test host over an in-memory connection with stand-in
// handlers, input fed a piece at a time and the output read as it grows.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "foundation/StickyPtr.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/WebTestDoubles.h"

namespace tvx::test
{

class CWebHostTest : public ::testing::Test
{
protected:
    CWebHostTest()
        : m_Connection(new CFakeConnectionObject())
        , m_Host(m_Connection.Get(), &m_Handlers)
    {
    }

    // Feeds the bytes and runs one conversation pass.
    void Feed(const std::string& Bytes)
    {
        m_Connection->Feed(Bytes);
        m_Host.Conversation();
    }
    // What was sent since the last call.
    std::string NewOutput()
    {
        std::string Output = m_Connection->Output();
        std::string New = Output.substr(m_uiSeen);
        m_uiSeen = Output.size();
        return New;
    }

    CStickyPtr<CFakeConnectionObject> m_Connection;
    CStandInWebHandlers m_Handlers;
    CTestWebHost m_Host;
    size_t m_uiSeen = 0;
};

// A fresh host that is given Input in one piece; for tables of cases.
struct SFreshHost
{
    explicit SFreshHost(const std::string& Input)
        : m_Connection(new CFakeConnectionObject())
        , m_Host(m_Connection.Get(), &m_Handlers)
    {
        m_Connection->Feed(Input);
        m_bResult = m_Host.Conversation();
    }

    CStickyPtr<CFakeConnectionObject> m_Connection;
    CStandInWebHandlers m_Handlers;
    CTestWebHost m_Host;
    bool m_bResult = false;
};

} // namespace tvx::test
