// CErrorInfoObject: the error object an object hands its host after a failed call (ErrorInfo.h):
// the reason, fixed when made.
//
// Contract: made with new and a count of 1 (the maker's reference); deleted at the last release.
//
// Threads: the count may move on any thread; the description never changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/com/ErrorInfo.h"

namespace tvx
{

class CErrorInfoObject final : public IErrorInfo
{
public:
    explicit CErrorInfoObject(std::wstring Description);
    CErrorInfoObject(const CErrorInfoObject&) = delete;
    CErrorInfoObject& operator=(const CErrorInfoObject&) = delete;

    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override;
    uint32_t AddRef() override { return ++m_uiReferences; }
    uint32_t Release() override;
    HRESULT GetDescription(std::wstring* pDescription) override;

private:
    ~CErrorInfoObject() override = default;

    std::atomic<uint32_t> m_uiReferences{1};
    const std::wstring m_Description;
};

} // namespace tvx
