// IRegistrationStore: what a module's self-registration writes and what a host looks up: classes
// with their ProgIDs, type libraries, component categories and the categories a class implements.
// CRegistrationStore keeps them in one text file (by default "registry" in the user's configuration
// folder; tests give a temporary path), as keys in the platform registry's layout:
//   CLSID\{clsid}                                = type name
//   CLSID\{clsid}\InprocServer32                 = module path
//   CLSID\{clsid}\ProgID, \MiscStatus, \TypeLib, \Version, \Control, \Insertable, \ToolboxBitmap32
//   CLSID\{clsid}\Implemented Categories\{catid} = ""
//   <progid>\CLSID                               = {clsid}
//   TypeLib\{libid}\<major>.<minor>              = name, with \0\linux = module path
//   Component Categories\{catid}\409             = description (at most 127 characters)
//
// Contract: every change loads the file, applies itself and writes the file back through a 0600
// temporary file renamed over it; a change that cannot be read or written answers false and leaves
// the file as it was. Registering again replaces the keys of that class (one registration per
// class). Unregistering a class removes its key tree and its ProgID, but not the categories. A file
// with a bad line is refused as a whole.
//
// Threads: one call at a time per store object; processes that share the file must not register at
// the same moment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "desktop/com/ComTypes.h"

namespace tvx
{

struct SClassRegistration
{
    SGuid m_ClassId;
    std::string m_ProgId; // empty: none
    std::string m_TypeName;
    std::string m_ModulePath;
    uint32_t m_uiFlags = 0; // 1 insertable, 2 apartment threading
    uint32_t m_uiMiscStatus = 0;
    int32_t m_iToolboxBitmap = 0;
    bool m_bControl = false;
    bool m_bHasTypeLibrary = false;
    SGuid m_TypeLibraryId;
    uint16_t m_usMajorVersion = 0;
    uint16_t m_usMinorVersion = 0;
};

class IRegistrationStore
{
public:
    virtual bool RegisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor,
                                     const std::string& Name, const std::string& ModulePath) = 0;
    virtual bool UnregisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor) = 0;
    virtual bool RegisterClass(const SClassRegistration& Registration) = 0;
    // ProgId may be empty (nothing but the class tree is removed).
    virtual bool UnregisterClass(const SGuid& ClassId, const std::string& ProgId) = 0;
    virtual bool RegisterCategory(const SGuid& CategoryId, uint32_t uiLocale,
                                  const std::wstring& Description) = 0;
    virtual bool RegisterClassImplementedCategory(const SGuid& ClassId, const SGuid& CategoryId) = 0;

protected:
    virtual ~IRegistrationStore() = default;
};

class CRegistrationStore : public IRegistrationStore
{
public:
    static constexpr size_t MAX_FILE_SIZE = 4 * 1024 * 1024;
    static constexpr size_t MAX_CATEGORY_DESCRIPTION = 127;

    // An empty path means the default file in the user's configuration folder; the variable
    // TVX_REGISTRY_FILE, when set, names another.
    explicit CRegistrationStore(std::string Path = "");
    ~CRegistrationStore() override = default;

    const std::string& GetPath() const { return m_Path; }
    static std::string GetDefaultPath();

    bool RegisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor,
                             const std::string& Name, const std::string& ModulePath) override;
    bool UnregisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor) override;
    bool RegisterClass(const SClassRegistration& Registration) override;
    bool UnregisterClass(const SGuid& ClassId, const std::string& ProgId) override;
    bool RegisterCategory(const SGuid& CategoryId, uint32_t uiLocale,
                          const std::wstring& Description) override;
    bool RegisterClassImplementedCategory(const SGuid& ClassId, const SGuid& CategoryId) override;

    // Look-ups (false when the file cannot be read or the key is missing).
    bool ReadKeys(std::map<std::string, std::string>& Keys, std::string* pReason = nullptr) const;
    bool GetValue(const std::string& Key, std::string& Value) const;
    bool FindClassByProgId(const std::string& ProgId, SGuid& ClassId) const;
    bool GetModulePath(const SGuid& ClassId, std::string& ModulePath) const;

private:
    using KeyMap = std::map<std::string, std::string>;
    // Loads the keys, lets Change edit them and writes them back.
    template <class TChange>
    bool Update(TChange&& Change);
    bool WriteKeys(const KeyMap& Keys) const;
    static void EraseTree(KeyMap& Keys, const std::string& Key);

    std::string m_Path;
};

} // namespace tvx
