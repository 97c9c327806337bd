/*
 * Checks how the control registers itself in a file-backed store: which keys appear, which remain
 * after unregistering, and which code each refused change gives. The first two tests hand a store
 * to the application object in this process and read the result back as a map of keys or as an
 * HRESULT. The third goes through the built module instead, so registering, loading by ProgID,
 * creating objects and unloading must happen in that order. The last one needs no store and drives
 * the property page directly through its factory.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlPropPage.h"
#include "desktop/com/LoadedModule.h"
#include "desktop/com/RegistrationStore.h"
#include "tests/control/ControlTestSupport.h"

namespace tvx
{

using test::CControlTest;

namespace TVX_FILE_LOCAL
{

// A store that fails the chosen kind of change, as a broken registry would.
class CFailingStore : public CRegistrationStore
{
public:
    // The kind of change the store refuses. A type library or class fault refuses both registering
    // and unregistering, while the category and mark faults have only a registering side here.
    enum EFault
    {
        efNone,
        efTypeLibrary,
        efClass,
        efCategory,
        efMark,
    };
    CFailingStore(const std::string& Path, EFault eFault)
        : CRegistrationStore(Path)
        , m_eFault(eFault)
    {
    }
    bool RegisterTypeLibrary(const SGuid& Id, uint16_t usMajor, uint16_t usMinor, const std::string& Name,
                             const std::string& Path) override
    {
        // With the fault chosen, the && stops before the base class is called, so false is
        // returned and nothing is written. With another fault the real store does the work; the
        // overrides below follow the same pattern.
        return m_eFault != efTypeLibrary &&
               CRegistrationStore::RegisterTypeLibrary(Id, usMajor, usMinor, Name, Path);
    }
    bool UnregisterTypeLibrary(const SGuid& Id, uint16_t usMajor, uint16_t usMinor) override
    {
        return m_eFault != efTypeLibrary && CRegistrationStore::UnregisterTypeLibrary(Id, usMajor, usMinor);
    }
    bool RegisterClass(const SClassRegistration& Registration) override
    {
        return m_eFault != efClass && CRegistrationStore::RegisterClass(Registration);
    }
    bool UnregisterClass(const SGuid& ClassId, const std::string& ProgId) override
    {
        return m_eFault != efClass && CRegistrationStore::UnregisterClass(ClassId, ProgId);
    }
    bool RegisterCategory(const SGuid& Id, uint32_t uiLocale, const std::wstring& Description) override
    {
        return m_eFault != efCategory && CRegistrationStore::RegisterCategory(Id, uiLocale, Description);
    }
    bool RegisterClassImplementedCategory(const SGuid& ClassId, const SGuid& CategoryId) override
    {
        // Refuses only the link from a class to a category. The category itself still goes in
        // through RegisterCategory, so the two steps can fail separately.
        return m_eFault != efMark &&
               CRegistrationStore::RegisterClassImplementedCategory(ClassId, CategoryId);
    }

private:
    EFault m_eFault;
};

// Registers twice and compares complete snapshots of the store, so an added, lost or changed key
// shows up even if it is not checked by name below.
TEST_F(CControlTest, RegisteringTwiceLeavesOneRegistrationAndUnregisteringKeepsTheCategories)
{
    CTVX_ActiveX_ControlApp& App = CTVX_ActiveX_ControlApp::GetInstance();
    CRegistrationStore Store(m_Folder / "registry");
    ASSERT_EQ(S_OK, App.RegisterServer(Store));
    std::map<std::string, std::string> First;
    ASSERT_TRUE(Store.ReadKeys(First));
    ASSERT_EQ(S_OK, App.RegisterServer(Store));
    std::map<std::string, std::string> Second;
    ASSERT_TRUE(Store.ReadKeys(Second));
    // This comparison has to come before the lookups below: operator[] on the map inserts a
    // missing key with an empty value and would alter Second.
    EXPECT_EQ(First, Second);

    const std::string Control = "CLSID\\" + GuidToString(CLSID_TVX_ActiveX_Control);
    const std::string Page = "CLSID\\" + GuidToString(CLSID_TVX_ActiveX_ControlPropPage);
    const std::string Library = "TypeLib\\" + GuidToString(LIBID_TVX_ActiveX_ControlLib);
    const std::string Scripting = GuidToString(CATID_SafeForScripting);
    const std::string Initializing = GuidToString(CATID_SafeForInitializing);
    SGuid Found;
    ASSERT_TRUE(Store.FindClassByProgId("TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1", Found));
    EXPECT_EQ(CLSID_TVX_ActiveX_Control, Found);
    EXPECT_EQ("TVX_ActiveX_Control Control", Second[Control]);
    EXPECT_EQ("131473", Second[Control + "\\MiscStatus\\1"]);
    EXPECT_EQ(GuidToString(LIBID_TVX_ActiveX_ControlLib), Second[Control + "\\TypeLib"]);
    EXPECT_EQ("1.0", Second[Control + "\\Version"]);
    // Presence is tested with count, because operator[] would return an empty string for a missing
    // key as well as for an empty one.
    EXPECT_EQ(1u, Second.count(Control + "\\Insertable"));
    EXPECT_EQ("Apartment", Second[Control + "\\InprocServer32\\ThreadingModel"]);
    EXPECT_EQ("TVX_ActiveX_Control Property Page", Second[Page]);
    // The page must have no ProgID in either direction: none under its class key, and no ProgID
    // key leading to a class.
    EXPECT_EQ(0u, Second.count(Page + "\\ProgID"));
    EXPECT_EQ(0u, Second.count("TVX_ACTIVEX_CO.TVX_ActiveX_CoPropPage.1\\CLSID"));
    EXPECT_EQ("TVX_ActiveX_Control ActiveX Control module", Second[Library + "\\1.0"]);
    EXPECT_EQ("Controls that are safely scriptable", Second["Component Categories\\" + Scripting + "\\409"]);
    EXPECT_EQ("Controls safely initializable from persistent data",
              Second["Component Categories\\" + Initializing + "\\409"]);

    ASSERT_EQ(S_OK, App.UnregisterServer(Store));
    std::map<std::string, std::string> Left;
    ASSERT_TRUE(Store.ReadKeys(Left));
    // The complete content expected after unregistering: the control's two category links, the two
    // categories and their descriptions. Comparing whole maps means that any other leftover key
    // fails the test.
    const std::map<std::string, std::string> Expected{
        {Control + "\\Implemented Categories\\" + Scripting, ""},
        {Control + "\\Implemented Categories\\" + Initializing, ""},
        {"Component Categories\\" + Scripting, ""},
        {"Component Categories\\" + Scripting + "\\409", "Controls that are safely scriptable"},
        {"Component Categories\\" + Initializing, ""},
        {"Component Categories\\" + Initializing + "\\409",
         "Controls safely initializable from persistent data"},
    };
    EXPECT_EQ(Expected, Left);
}

TEST_F(CControlTest, RegistrationFailuresGiveTheSelfRegistrationCodes)
{
    // One refused change with the codes expected from registering and unregistering. Category and
    // mark faults are reported with the class code when registering, yet unregistering gives S_OK
    // because the store refuses nothing on that path.
    struct SCase
    {
        CFailingStore::EFault m_eFault;
        HRESULT m_hRegister;
        HRESULT m_hUnregister;
    } aCases[] = {
        {CFailingStore::efTypeLibrary, SELFREG_E_TYPELIB, SELFREG_E_TYPELIB},
        {CFailingStore::efClass, SELFREG_E_CLASS, SELFREG_E_CLASS},
        {CFailingStore::efCategory, SELFREG_E_CLASS, S_OK},
        {CFailingStore::efMark, SELFREG_E_CLASS, S_OK},
        {CFailingStore::efNone, S_OK, S_OK},
    };
    for (const SCase& Case : aCases)
    {
        // Each case gets its own store file, named by the enumerator's number, so no case sees
        // keys left by another: efNone uses "registry0" and efMark "registry4".
        CFailingStore Store(m_Folder / ("registry" + std::to_string(Case.m_eFault)), Case.m_eFault);
        EXPECT_EQ(Case.m_hRegister, CTVX_ActiveX_ControlApp::GetInstance().RegisterServer(Store))
            << Case.m_eFault;
        // Runs on the same store straight after the registration, so in the fault cases it also
        // covers unregistering what a failed registration left behind.
        EXPECT_EQ(Case.m_hUnregister, CTVX_ActiveX_ControlApp::GetInstance().UnregisterServer(Store))
            << Case.m_eFault;
    }
    // A store that cannot be written at all fails at the type library.
    CRegistrationStore Unwritable(m_Folder / "missing/registry");
    // The folder "missing" is not there, so every write fails; the code returned shows that the
    // type library failure is the one reported.
    EXPECT_EQ(SELFREG_E_TYPELIB, CTVX_ActiveX_ControlApp::GetInstance().RegisterServer(Unwritable));
}

TEST_F(CControlTest, TheModuleIsLoadedByProgIdAndUnloadsOnlyWhenNoObjectLives)
{
    CLoadedModule Module;
    std::string Reason;
    ASSERT_TRUE(Module.Load(TVX_CONTROL_MODULE_PATH, &Reason)) << Reason;
    ASSERT_EQ(S_OK, Module.RegisterServer());
    // The module is unloaded again so that the load by ProgID below starts from the store's keys
    // and not from a module already in place.
    ASSERT_TRUE(Module.Unload());

    CRegistrationStore Store;
    // A store made without a path must open the file in the test folder, the same one the module
    // has just registered into. Otherwise the lookups below would read other keys.
    EXPECT_EQ(m_Folder / "registry", Store.GetPath());
    std::string Path;
    ASSERT_TRUE(Store.GetModulePath(CLSID_TVX_ActiveX_Control, Path));
    EXPECT_EQ(std::string(TVX_CONTROL_MODULE_PATH), Path);

    SGuid ClassId;
    // Besides loading the module, this fills ClassId, which the creation of the control below
    // depends on.
    ASSERT_TRUE(Module.LoadByProgId(Store, CONTROL_PROGID, ClassId, &Reason)) << Reason;
    EXPECT_EQ(S_OK, Module.CanUnloadNow());
    IDispatch* pControl = nullptr;
    ASSERT_EQ(S_OK, Module.CreateInstance(ClassId, IID_IDispatch, reinterpret_cast<void**>(&pControl)));
    IPropertyPage* pPage = nullptr;
    ASSERT_EQ(S_OK, Module.CreateInstance(CLSID_TVX_ActiveX_ControlPropPage, IID_IPropertyPage,
                                          reinterpret_cast<void**>(&pPage)));
    void* pNone = nullptr;
    // The type library's identifier is a valid GUID but names no class, so the module must refuse
    // it. The refusal must not count as a live object either, or the module could not unload at
    // the end.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              Module.CreateInstance(LIBID_TVX_ActiveX_ControlLib, IID_IUnknown, &pNone));
    // Two objects are alive here, the control and the page. Releasing the control leaves one, so
    // the answer stays S_FALSE, and only the page's release turns it into S_OK.
    EXPECT_EQ(S_FALSE, Module.CanUnloadNow());
    // The refusal matters beyond the return value: the Release calls that follow run code inside
    // the module, which must still be mapped.
    EXPECT_FALSE(Module.Unload());
    pControl->Release();
    EXPECT_EQ(S_FALSE, Module.CanUnloadNow());
    pPage->Release();
    EXPECT_EQ(S_OK, Module.CanUnloadNow());

    // Nothing but the four entry points is exported.
    void* pHandle = dlopen(TVX_CONTROL_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the module is already loaded, so a null handle means it
    // is gone and the symbol lookup would prove nothing.
    ASSERT_NE(nullptr, pHandle);
    // This is the mangled name of tvx::CMessagingProtocolManagement::Start(), an internal method
    // that must not be visible from outside.
    EXPECT_EQ(nullptr, dlsym(pHandle, "_ZN3tvx28CMessagingProtocolManagement5StartEv"));
    // The handle from dlopen holds a reference of its own even with RTLD_NOLOAD. It has to be
    // given back before the unload below, or the module would stay mapped.
    dlclose(pHandle);

    EXPECT_TRUE(Module.Unload());
    // Unregistering is done by the module's own code, so it is loaded once more, this time by
    // path.
    ASSERT_TRUE(Module.Load(TVX_CONTROL_MODULE_PATH, &Reason)) << Reason;
    EXPECT_EQ(S_OK, Module.UnregisterServer());
    EXPECT_FALSE(Store.FindClassByProgId(CONTROL_PROGID, ClassId));
}

// Walks the page through its life in a container: read its size, activate it in a site window,
// look at the windows it made, apply, deactivate.
TEST_F(CControlTest, ThePropertyPageShowsItsOneTextAndChangesNothing)
{
    IPropertyPage* pPage = nullptr;
    ASSERT_EQ(S_OK, CTVX_ActiveX_ControlApp::GetInstance().GetPropPageFactory().CreateInstance(
                        nullptr, IID_IPropertyPage, reinterpret_cast<void**>(&pPage)));
    SPropertyPageInfo Info;
    ASSERT_EQ(S_OK, pPage->GetPageInfo(&Info));
    EXPECT_EQ(L"General", Info.m_Title);
    EXPECT_EQ(250, Info.m_iWidth);
    EXPECT_EQ(62, Info.m_iHeight);
    CWindow Site(nullptr, nullptr, SRect{0, 0, 300, 100});
    // The placement uses the 250 by 62 size that GetPageInfo reported, which fits in the 300 by
    // 100 site.
    ASSERT_EQ(S_OK, pPage->Activate(SWindowPlacement{Site.GetHandle(), 0, 0, 250, 62}));
    ASSERT_EQ(1u, Site.GetChildren().size());
    // The site's single child is the page's window, and that window's single child is the text
    // checked next.
    ASSERT_EQ(1u, Site.GetChildren()[0]->GetChildren().size());
    EXPECT_EQ(L"TODO: Place controls to manipulate properties of TVX_ActiveX_Control Control on this dialog.",
              Site.GetChildren()[0]->GetChildren()[0]->GetText());
    // S_FALSE means there is nothing to save; Apply must still succeed on an unchanged page.
    EXPECT_EQ(S_FALSE, pPage->IsPageDirty());
    EXPECT_EQ(S_OK, pPage->Apply());
    ASSERT_EQ(S_OK, pPage->Deactivate());
    // Deactivate must take the page's window out of the site, which outlives the page here.
    EXPECT_TRUE(Site.GetChildren().empty());
    pPage->Release();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
