// The storage test of the recording root: each functional state from real folders or from the
// space figures given to it, a root made read-only by a read-only bind mount in a mount namespace
// of a child process (root may write through any permission bits), and the state reaching the
// local capture-device handlers once per change.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/StorageAccessCheck.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/LocalCaptureDevice.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;
using test::CTemporaryDirectory;

constexpr uint64_t GIB = 1024ull * 1024 * 1024;

CStorageAccessCheck::DiskSpaceQuery Space(uint64_t uiTotal, uint64_t uiFree)
{
    return [uiTotal, uiFree](const std::wstring&, uint64_t* puiTotal, uint64_t* puiFree)
    {
        *puiTotal = uiTotal;
        *puiFree = uiFree;
        return true;
    };
}

TEST(StorageAccessCheckTest, StatesFromSpaceAndTheProbeFile)
{
    CTemporaryDirectory Directory;
    const std::wstring wsRoot = Directory.Wide();
    struct SCase
    {
        uint64_t uiTotal;
        uint64_t uiFree;
        EStorageFunctionalState esfsState;
    };
    const SCase Cases[] = {
        {100 * GIB, 50 * GIB, esfsOK},   {GIB, GIB / 2, esfsOK},
        {GIB - 1, GIB / 2, esfsLimited}, {512ull * 1024 * 1024, 200ull * 1024 * 1024, esfsLimited},
        {256 * GIB, GIB - 1, esfsFull},  {256 * GIB, GIB, esfsOK},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(CStorageAccessCheck::TestRoot(wsRoot, Space(Case.uiTotal, Case.uiFree)), Case.esfsState)
            << Case.uiTotal << " " << Case.uiFree;
    }
    // The probe leaves nothing behind, and the real volume answers too.
    EXPECT_TRUE(fs::is_empty(Directory.Path()));
    const EStorageFunctionalState esfsReal = CStorageAccessCheck::TestRoot(wsRoot);
    EXPECT_TRUE(esfsReal == esfsOK || esfsReal == esfsLimited || esfsReal == esfsFull) << esfsReal;
    // Missing: no such folder, or no root at all.
    EXPECT_EQ(CStorageAccessCheck::TestRoot(Directory.Wide("gone")), esfsMissing);
    EXPECT_EQ(CStorageAccessCheck::TestRoot(L""), esfsMissing);
    // A probe name taken by a directory cannot be created: read only. A probe that is a link is
    // not followed.
    fs::create_directory(Directory.Path() / "TestFile.tmp");
    EXPECT_EQ(CStorageAccessCheck::TestRoot(wsRoot, Space(100 * GIB, 50 * GIB)), esfsReadOnly);
    fs::remove(Directory.Path() / "TestFile.tmp");
}

TEST(StorageAccessCheckTest, RootWithoutWritePermissionIsReadOnly)
{
    CTemporaryDirectory Directory;
    fs::create_directory(Directory.Path() / "root");
    const std::string sRoot = Directory.Narrow("root");
    const std::wstring wsRoot = Directory.Wide("root");
    const pid_t Child = ::fork();
    ASSERT_NE(Child, -1);
    if (Child == 0)
    {
        // Root writes through permission bits; a read-only mount stops everyone.
        ::chmod(sRoot.c_str(), 0555);
        if (::geteuid() == 0 &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(sRoot.c_str(), sRoot.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, sRoot.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
        {
            ::_exit(77);
        }
        ::_exit(static_cast<int>(CStorageAccessCheck::TestRoot(wsRoot, Space(100 * GIB, 50 * GIB))));
    }
    int iStatus = 0;
    ASSERT_EQ(::waitpid(Child, &iStatus, 0), Child);
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == 77)
    {
        GTEST_SKIP() << "no mount namespace for a read-only mount";
    }
    EXPECT_EQ(WEXITSTATUS(iStatus), esfsReadOnly);
}

// A local device that counts the storage states it is given.
class CStorageDevice : public test::CLocalCaptureDevice
{
public:
    void HandleStorageSetting(int32_t iValue) override { m_States.push_back(iValue); }

    std::vector<int32_t> m_States;
};

class CLocalDevices : public CCaptureDeviceHandlersVector
{
public:
    using CCaptureDeviceHandlersVector::AddHandler;
};

TEST(StorageAccessCheckTest, AChangedStateReachesTheLocalHandlersOnce)
{
    CLocalDevices Devices;
    CStickyPtr<CStorageDevice> First(new AutoDeleteThreadObjectImpl<CStorageDevice>());
    CStickyPtr<CStorageDevice> Second(new AutoDeleteThreadObjectImpl<CStorageDevice>());
    First->m_Configuration.m_iDeviceID = 1;
    Second->m_Configuration.m_iDeviceID = 2;
    Devices.AddHandler(First.Get());
    Devices.AddHandler(Second.Get());
    CStorageAccessCheck Check;
    EXPECT_EQ(Check.GetState(), esfsUnknown);
    EXPECT_TRUE(Check.SetState(esfsFull, &Devices));
    EXPECT_FALSE(Check.SetState(esfsFull, &Devices));
    EXPECT_TRUE(Check.SetState(esfsOK, &Devices));
    EXPECT_FALSE(Check.SetState(esfsOK, nullptr));
    EXPECT_EQ(Check.GetState(), esfsOK);
    const std::vector<int32_t> Expected = {esfsFull, esfsOK};
    EXPECT_EQ(First->m_States, Expected);
    EXPECT_EQ(Second->m_States, Expected);
    Devices.Clear();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
