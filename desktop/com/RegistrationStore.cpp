/*
 * Keeps registrations as a sorted map of key paths to values, where a backslash in a key parts the
 * levels of a tree, and stores the map as one text file. A query reads the whole file anew; a
 * change goes through Update, which reads the map, edits it and writes it back. Registering and
 * unregistering thus come down to erasing subtrees and setting keys. A host gets from a ProgID to
 * a module in two steps, first to the class identifier and then to the module path.
 */
#include "desktop/com/RegistrationStore.h"

#include "desktop/com/PrivateFile.h"

#include <cstdlib>

#include "desktop/com/UserConfigDirectory.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

const char szHeader[] = "TVXRegistry 1";

// Keys and values are one line each: a tab separates them, and neither may hold a tab or a line end.
bool IsStorable(const std::string& Text)
{
    return Text.find_first_of("\t\r\n") == std::string::npos;
}

std::string ClassKey(const SGuid& ClassId)
{
    return "CLSID\\" + GuidToString(ClassId);
}

std::string VersionText(uint16_t usMajor, uint16_t usMinor)
{
    return std::to_string(usMajor) + "." + std::to_string(usMinor);
}

} // namespace

CRegistrationStore::CRegistrationStore(std::string Path)
    : m_Path(Path.empty() ? GetDefaultPath() : std::move(Path))
{
}

// The environment variable wins when it is set and not empty. Without it and without a
// configuration directory the path is empty, and ReadKeys and WriteKeys then answer false.
std::string CRegistrationStore::GetDefaultPath()
{
    const char* szPath = std::getenv("TVX_REGISTRY_FILE");
    if (szPath != nullptr && szPath[0] != '\0')
        return szPath;
    const std::string Directory = GetUserConfigDirectory();
    return Directory.empty() ? "" : Directory + "/registry";
}

// Fills Keys from the file, or leaves it empty on false. A missing file and a file of no bytes
// both count as an empty store, so the first registration needs no preparation.
bool CRegistrationStore::ReadKeys(KeyMap& Keys, std::string* pReason) const
{
    Keys.clear();
    if (m_Path.empty())
    {
        if (pReason != nullptr)
            *pReason = "cannot open the registration store";
        return false;
    }
    std::string Content;
    const EPrivateFileRead eRead = ReadPrivateFile(m_Path, MAX_FILE_SIZE, Content, pReason);
    // A store that was never written is empty.
    if (eRead == epfrMissing)
        return true;
    if (eRead != epfrRead)
        return false;
    size_t iStart = 0;
    bool bFirst = true;
    while (iStart < Content.size())
    {
        size_t iEnd = Content.find('\n', iStart);
        if (iEnd == std::string::npos)
            iEnd = Content.size();
        const std::string Line = Content.substr(iStart, iEnd - iStart);
        iStart = iEnd + 1;
        if (bFirst)
        {
            bFirst = false;
            // A first line that is not the header is read as a key line; the check after the loop
            // then refuses the file even if that line was well formed.
            if (Line == szHeader)
                continue;
        }
        const size_t iTab = Line.find('\t');
        // A line needs a key that is not empty before its first tab; the value may be empty, as
        // for Insertable. emplace answers false for a key already read, so a duplicate makes the
        // whole file bad rather than letting one of the two win.
        if (iTab == std::string::npos || iTab == 0 ||
            !Keys.emplace(Line.substr(0, iTab), Line.substr(iTab + 1)).second)
        {
            Keys.clear();
            if (pReason != nullptr)
                *pReason = "bad line in the registration store";
            return false;
        }
    }
    if (!Content.empty() && Content.compare(0, sizeof(szHeader) - 1, szHeader) != 0)
    {
        Keys.clear();
        if (pReason != nullptr)
            *pReason = "not a registration store";
        return false;
    }
    return true;
}

// Writes the keys in the map's order, so the same registrations give the same file whatever order
// they were made in.
bool CRegistrationStore::WriteKeys(const KeyMap& Keys) const
{
    if (m_Path.empty())
        return false;
    std::string Content = std::string(szHeader) + "\n";
    for (const auto& Item : Keys)
        Content += Item.first + "\t" + Item.second + "\n";
    return WritePrivateFile(m_Path, Content, nullptr);
}

// The one way to change the store. Change edits the map in memory and may answer false to give up;
// the file is written only after both steps have succeeded, so a store that cannot be read is not
// overwritten.
template <class TChange>
bool CRegistrationStore::Update(TChange&& Change)
{
    KeyMap Keys;
    if (!ReadKeys(Keys))
        return false;
    if (!Change(Keys))
        return false;
    return WriteKeys(Keys);
}

// Removes a key and all keys below it. Because the map is sorted, keys with one prefix lie
// together, and the loop may stop at the first that differs. The backslash in the prefix keeps
// siblings: erasing version 1.1 of a library removes 1.1 and 1.1\0\linux but leaves 1.10.
void CRegistrationStore::EraseTree(KeyMap& Keys, const std::string& Key)
{
    Keys.erase(Key);
    const std::string Prefix = Key + "\\";
    auto Item = Keys.lower_bound(Prefix);
    while (Item != Keys.end() && Item->first.compare(0, Prefix.size(), Prefix) == 0)
        Item = Keys.erase(Item);
}

bool CRegistrationStore::RegisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor,
                                             const std::string& Name, const std::string& ModulePath)
{
    // A tab or line end in either text would make a file that ReadKeys refuses or reads
    // differently, so it is refused before the store is touched.
    if (!IsStorable(Name) || !IsStorable(ModulePath))
        return false;
    return Update(
        [&](KeyMap& Keys)
        {
            const std::string Key =
                "TypeLib\\" + GuidToString(LibraryId) + "\\" + VersionText(usMajor, usMinor);
            // Just this version is replaced; other versions of the library keep their keys.
            EraseTree(Keys, Key);
            Keys[Key] = Name;
            Keys[Key + "\\0\\linux"] = ModulePath;
            return true;
        });
}

bool CRegistrationStore::UnregisterTypeLibrary(const SGuid& LibraryId, uint16_t usMajor, uint16_t usMinor)
{
    return Update(
        [&](KeyMap& Keys)
        {
            const std::string Library = "TypeLib\\" + GuidToString(LibraryId);
            EraseTree(Keys, Library + "\\" + VersionText(usMajor, usMinor));
            // The library's key goes with its last version.
            auto Item = Keys.lower_bound(Library + "\\");
            // The first key at or after the prefix shows whether another version is left. When it
            // lies outside the library, none is.
            if (Item == Keys.end() || Item->first.compare(0, Library.size() + 1, Library + "\\") != 0)
                Keys.erase(Library);
            return true;
        });
}

// Replaces all that the store knows of the class except its categories, so a key set by an earlier
// registration, such as Insertable, does not outlive a flag that is no longer set. A ProgID with a
// backslash is refused because it would name a key inside another tree.
bool CRegistrationStore::RegisterClass(const SClassRegistration& Registration)
{
    if (!IsStorable(Registration.m_ProgId) || !IsStorable(Registration.m_TypeName) ||
        !IsStorable(Registration.m_ModulePath) || Registration.m_ProgId.find('\\') != std::string::npos)
        return false;
    return Update(
        [&](KeyMap& Keys)
        {
            const std::string Key = ClassKey(Registration.m_ClassId);
            // A class registered again keeps its implemented categories, as the platform does.
            KeyMap Categories;
            const std::string CategoriesKey = Key + "\\Implemented Categories";
            for (auto Item = Keys.lower_bound(CategoriesKey);
                 Item != Keys.end() && Item->first.compare(0, CategoriesKey.size(), CategoriesKey) == 0;
                 ++Item)
                Categories.insert(*Item);
            // Read before the class's tree is erased, since that erases the ProgID key as well. A
            // class that changes its ProgID thus leaves no old name that still leads to it.
            std::string OldProgId;
            auto Old = Keys.find(Key + "\\ProgID");
            if (Old != Keys.end())
                OldProgId = Old->second;
            EraseTree(Keys, Key);
            if (!OldProgId.empty())
                EraseTree(Keys, OldProgId);
            Keys.insert(Categories.begin(), Categories.end());
            Keys[Key] = Registration.m_TypeName;
            Keys[Key + "\\InprocServer32"] = Registration.m_ModulePath;
            // The key is written in either case; without flag 2 its value is empty.
            Keys[Key + "\\InprocServer32\\ThreadingModel"] =
                (Registration.m_uiFlags & 2) != 0 ? "Apartment" : "";
            if ((Registration.m_uiFlags & 1) != 0)
                Keys[Key + "\\Insertable"] = "";
            if (Registration.m_bControl)
            {
                Keys[Key + "\\Control"] = "";
                // The flags go in decimal under the subkey 1, while MiscStatus itself holds 0.
                Keys[Key + "\\MiscStatus"] = "0";
                Keys[Key + "\\MiscStatus\\1"] = std::to_string(Registration.m_uiMiscStatus);
                Keys[Key + "\\ToolboxBitmap32"] =
                    Registration.m_ModulePath + ", " + std::to_string(Registration.m_iToolboxBitmap);
            }
            if (Registration.m_bHasTypeLibrary)
            {
                Keys[Key + "\\TypeLib"] = GuidToString(Registration.m_TypeLibraryId);
                Keys[Key + "\\Version"] =
                    VersionText(Registration.m_usMajorVersion, Registration.m_usMinorVersion);
            }
            // A class without a ProgID is reached by its identifier alone. With one, the links run
            // both ways: the class names its ProgID, and the ProgID's CLSID key, which
            // FindClassByProgId reads, names the class.
            if (!Registration.m_ProgId.empty())
            {
                Keys[Key + "\\ProgID"] = Registration.m_ProgId;
                Keys[Registration.m_ProgId] = Registration.m_TypeName;
                Keys[Registration.m_ProgId + "\\CLSID"] = GuidToString(Registration.m_ClassId);
            }
            return true;
        });
}

// Succeeds for a class that is not registered as well, since erasing absent keys changes nothing;
// the file is written all the same.
bool CRegistrationStore::UnregisterClass(const SGuid& ClassId, const std::string& ProgId)
{
    return Update(
        [&](KeyMap& Keys)
        {
            const std::string Key = ClassKey(ClassId);
            // The implemented categories stay, as the platform's unregistration leaves them.
            KeyMap Categories;
            const std::string CategoriesKey = Key + "\\Implemented Categories";
            for (auto Item = Keys.lower_bound(CategoriesKey);
                 Item != Keys.end() && Item->first.compare(0, CategoriesKey.size(), CategoriesKey) == 0;
                 ++Item)
                Categories.insert(*Item);
            EraseTree(Keys, Key);
            Keys.insert(Categories.begin(), Categories.end());
            // The ProgID comes from the caller and is not looked up in the store. An empty one, or
            // one with a backslash, is passed over while the class itself is still removed.
            if (!ProgId.empty() && ProgId.find('\\') == std::string::npos)
                EraseTree(Keys, ProgId);
            return true;
        });
}

bool CRegistrationStore::RegisterCategory(const SGuid& CategoryId, uint32_t uiLocale,
                                          const std::wstring& Description)
{
    // Cut while still wide characters, so the cut cannot fall inside a UTF-8 sequence; the stored
    // text may have more bytes than the limit has characters.
    const std::string Text = WideToUtf8(Description.substr(0, MAX_CATEGORY_DESCRIPTION));
    if (!IsStorable(Text))
        return false;
    char szLocale[16];
    // The locale is a key in lower-case hexadecimal without leading zeros: 1033 gives 409.
    // Descriptions in several locales can thus stand side by side under one category.
    std::snprintf(szLocale, sizeof(szLocale), "%x", uiLocale);
    return Update(
        [&](KeyMap& Keys)
        {
            Keys["Component Categories\\" + GuidToString(CategoryId)] = "";
            Keys["Component Categories\\" + GuidToString(CategoryId) + "\\" + szLocale] = Text;
            return true;
        });
}

// Does not ask whether the class is registered. A category set first is kept when RegisterClass
// follows, so the two calls may come in either order.
bool CRegistrationStore::RegisterClassImplementedCategory(const SGuid& ClassId, const SGuid& CategoryId)
{
    return Update(
        [&](KeyMap& Keys)
        {
            Keys[ClassKey(ClassId) + "\\Implemented Categories\\" + GuidToString(CategoryId)] = "";
            return true;
        });
}

// Value is changed only on success. False stands for an unreadable store and for a missing key
// alike.
bool CRegistrationStore::GetValue(const std::string& Key, std::string& Value) const
{
    KeyMap Keys;
    if (!ReadKeys(Keys))
        return false;
    auto Item = Keys.find(Key);
    if (Item == Keys.end())
        return false;
    Value = Item->second;
    return true;
}

// A backslash is refused as in RegisterClass, so the lookup stays at a ProgID's own key. A stored
// text that GuidFromString does not accept counts as not found.
bool CRegistrationStore::FindClassByProgId(const std::string& ProgId, SGuid& ClassId) const
{
    std::string Text;
    return ProgId.find('\\') == std::string::npos && GetValue(ProgId + "\\CLSID", Text) &&
           GuidFromString(Text, ClassId);
}

// A class registered with an empty path answers false, as there is nothing to load; ModulePath is
// then empty.
bool CRegistrationStore::GetModulePath(const SGuid& ClassId, std::string& ModulePath) const
{
    return GetValue(ClassKey(ClassId) + "\\InprocServer32", ModulePath) && !ModulePath.empty();
}

} // namespace tvx
