// A software update through the server role, in a network namespace of the test's own (the
// control's ports are fixed): an engine assembled as the server program assembles it offers the
// control's application a newer version ("Software Upgrade Available"); the control, whose host
// registered a folder for updates before it connected, downloads the file over TCP (one block,
// then the rest once its silent checks ask again) and the folder holds it byte for byte (cmp);
// an offered file the server cannot read ends the download with result 3 and leaves no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/SoftwareUpdateFolder.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/monitors/AccessRightsTable.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int SERVER_TCP = 12654;
constexpr int SERVER_UDP = 12655;

bool Call(IDispatch* pControl, DISPID DispId, uint16_t usFlags, std::vector<SVariant> Arguments = {})
{
    SVariant Result;
    const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
    VariantClear(Result);
    return hResult == S_OK;
}

// One control that logs in and takes the offered update into Folder; a report line.
std::string Download(const std::string& Folder, const std::string& Offered, const std::string& Name)
{
    std::filesystem::create_directories(Folder);
    CSoftwareUpdateFolder Updates(std::filesystem::path(Folder).wstring());
    CWindow Site(nullptr, nullptr, SRect{0, 0, 160, 120});
    CTVX_ActiveX_ControlCtrl* pControl = test::CreateControl();
    if (pControl == nullptr || pControl->GetProtocolManager() == nullptr)
        return "no control\n";
    // The host's folder is registered before the control connects, so the control says it can
    // take updates.
    pControl->GetProtocolManager()->SetSoftwareUpdateHandler(&Updates);
    const bool bReady =
        Call(pControl, 14, DISPATCH_PROPERTYPUT, {MakeVariantText(L"ann")}) &&
        Call(pControl, 15, DISPATCH_PROPERTYPUT, {MakeVariantText(L"annpw")}) &&
        Call(pControl, 13, DISPATCH_PROPERTYPUT, {MakeVariantText(L"127.0.0.1")}) &&
        Call(pControl, 12, DISPATCH_PROPERTYPUT, {MakeVariantI4(1)}) &&
        Call(pControl, 11, DISPATCH_PROPERTYPUT, {MakeVariantI4(0)}) &&
        pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 160, 120}) == S_OK &&
        Call(pControl, 36, DISPATCH_METHOD);
    std::string Report;
    if (!bReady)
        Report += "control not set up\n";
    const bool bEnded = test::PumpMessagesUntil([&] { return Updates.GetStatus().m_iEnded > 0; }, [] {});
    const CSoftwareUpdateFolder::SStatus Status = Updates.GetStatus();
    Report += Name + ": " + (bEnded ? "ended with " + std::to_string(Status.m_iLastResult) : "never ended") +
              ", progress reported " + (Status.m_iProgressReports > 0 ? "yes" : "no") + "\n";
    pControl->Close(0);
    pControl->Release();
    const std::string Received = (std::filesystem::path(Folder) / Name).string();
    int iExit = -1;
    if (std::filesystem::exists(Received))
        test::RunShell("cmp '" + Offered + "' '" + Received + "'", &iExit);
    Report += Name + ": " +
              (std::filesystem::exists(Received) ? (iExit == 0 ? "identical" : "differs") : "no file") +
              ", part left " + (std::filesystem::exists(Received + ".part") ? "yes" : "no") + "\n";
    return Report;
}

std::string UpdateThroughTheServer()
{
    if (std::system("ip link set lo up") != 0)
        return "no loopback\n";
    test::CTemporaryDirectory Folder;
    const std::string Offered = Folder.Narrow("offered");
    std::filesystem::create_directories(Offered);
    // Bytes of no pattern a block shift would keep.
    int iExit = 0;
    test::RunShell("head -c 1000001 /dev/urandom > '" + Offered + "/tvx_update.bin'", &iExit);
    if (iExit != 0)
        return "no update file\n";

    SMessagingEngine Server;
    const SApplicationIdentity Identity{7, L"TVX Server", L"TVX", 8};
    AssembleMessagingEngine(Server, Identity, 1);
    CAccessRightsTable* pTable = Server.m_Manager->GetAccessRights();
    pTable->AddUser(L"ann", L"annpw", false);
    CSoftwareUpdatesHolder* pUpdates = Server.m_Manager->GetSoftwareUpdates();
    pUpdates->GetConfiguration().m_bEnableSoftwareUpdates = true;
    pUpdates->GetConfiguration().m_wsRootDirectory = std::filesystem::path(Offered).wstring();
    const int32_t iNewer = CMessagingProtocolManagement::GetVersionNumber() + 1;
    pUpdates->AddUpdate(CTVX_ActiveX_ControlCtrl::APPLICATION_TYPE, CTVX_ActiveX_ControlCtrl::PLATFORM_CODE,
                        iNewer, L"tvx_update.bin", 1000001);
    Server.m_Manager->SetConnectionsProvider(Server.m_pConnectionsProvider.get());
    int iUdp = SERVER_UDP;
    int iTcp = SERVER_TCP;
    std::string Report;
    if (!Server.m_Manager->StartServerRole(Server.m_pConnectionsProvider.get(), "127.0.0.1", &iUdp, &iTcp))
        Report += "server not listening\n";
    Report += Download(Folder.Narrow("received"), Offered + "/tvx_update.bin", "tvx_update.bin");
    // Offered, but gone from the server's folder.
    pUpdates->AddUpdate(CTVX_ActiveX_ControlCtrl::APPLICATION_TYPE, CTVX_ActiveX_ControlCtrl::PLATFORM_CODE,
                        iNewer, L"missing.bin", 5000);
    Report += Download(Folder.Narrow("second"), Offered + "/missing.bin", "missing.bin");

    Server.m_Manager->StopServerRole();
    Server.m_Manager->ReleaseAllResources();
    Server.m_Manager = nullptr;
    Server.m_pTrafficListener.reset();
    Server.m_pConnectionsProvider.reset();
    return Report;
}

class SoftwareUpdateEndToEndTest : public test::CControlTest
{
};

TEST_F(SoftwareUpdateEndToEndTest, TheControlReceivesTheOfferedUpdateIntoItsFolder)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here (the control uses the fixed ports)";
    EXPECT_EQ("tvx_update.bin: ended with 1, progress reported yes\n"
              "tvx_update.bin: identical, part left no\n"
              "missing.bin: ended with 3, progress reported no\n"
              "missing.bin: no file, part left no\n",
              test::RunInNetworkNamespace(&UpdateThroughTheServer));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
