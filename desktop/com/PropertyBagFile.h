// CPropertyBagFile: a property bag held in memory and kept in a text file between runs.
//
// File: the line "TVXPropertyBag 1", then one line per property, in the order written:
// "<name>=<type>:<value>" with the type I4, I8, R8, BOOL or BSTR; a text is UTF-8 with '\\', line
// ends and tabs written as "\\\\", "\\n", "\\r" and "\\t". Names hold no '=', no control character
// and at most MAX_NAME_LENGTH characters.
//
// Contract: Load replaces the bag's content only when the whole file is read without fault; any
// fault (missing or unreadable file, more than MAX_FILE_SIZE bytes, a bad line, a duplicate name,
// more than MAX_PROPERTIES properties) answers false with a reason and changes nothing. Save writes
// a temporary file beside the target with mode 0600 and renames it over the target. Write refuses
// a name the file could not hold.
//
// Threads: one thread at a time; made as AutoDeleteThreadObjectImpl-like objects by the host
// (count starts at 1 for its creator).
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "desktop/com/PropertyBag.h"

namespace tvx
{

class CPropertyBagFile final : public IPropertyBag
{
public:
    static constexpr size_t MAX_FILE_SIZE = 1024 * 1024;
    static constexpr size_t MAX_PROPERTIES = 1024;
    static constexpr size_t MAX_NAME_LENGTH = 255;

    CPropertyBagFile() = default;
    CPropertyBagFile(const CPropertyBagFile&) = delete;
    CPropertyBagFile& operator=(const CPropertyBagFile&) = delete;

    bool Load(const std::string& Path, std::string* pReason);
    bool Save(const std::string& Path, std::string* pReason) const;
    // The value as the file holds it, for checks ("BSTR:..."); empty when the name is missing.
    std::string GetStoredForm(const std::wstring& Name) const;
    size_t GetCount() const { return m_Properties.size(); }

    // IUnknown
    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override;
    uint32_t AddRef() override { return ++m_uiCount; }
    uint32_t Release() override;

    // IPropertyBag
    HRESULT Read(const wchar_t* wszName, SVariant* pValue) override;
    HRESULT Write(const wchar_t* wszName, const SVariant& Value) override;

private:
    ~CPropertyBagFile() override;

    static bool IsValidName(const std::wstring& Name);
    static std::string FormatValue(const SVariant& Value);
    static bool ParseValue(const std::string& Text, SVariant& Value);

    std::atomic<uint32_t> m_uiCount{1};
    std::vector<std::pair<std::wstring, SVariant>> m_Properties;
};

} // namespace tvx
