// The interfaces through which an object tells its host why a call failed. After a call through
// an interface for which ISupportErrorInfo::InterfaceSupportsErrorInfo answers S_OK has failed, the
// host asks the object for the call's error object (GetErrorInfo) and reads its description. The
// object answers the reason of its last failed call only: each call through such an interface
// forgets the reason of the one before it, and GetErrorInfo hands the error object over (a second
// GetErrorInfo answers S_FALSE).
//
// Contract: GetErrorInfo answers S_OK and one reference in *ppInfo, or S_FALSE and null when the
// last call left no reason. IErrorInfo::GetDescription answers the reason as one line of text.
//
// Threads: the object's own rules; this system's control takes every call on its host's
// user-interface thread.
#pragma once

#include <string>

#include "desktop/com/ComTypes.h"

namespace tvx
{

class IErrorInfo : public IUnknown
{
public:
    virtual HRESULT GetDescription(std::wstring* pDescription) = 0;
};

class ISupportErrorInfo : public IUnknown
{
public:
    // S_OK when failed calls through the interface leave a reason, S_FALSE otherwise.
    virtual HRESULT InterfaceSupportsErrorInfo(const SGuid& InterfaceId) = 0;
    virtual HRESULT GetErrorInfo(IErrorInfo** ppInfo) = 0;
};

inline constexpr SGuid IID_IErrorInfo{
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr SGuid IID_ISupportErrorInfo{
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

} // namespace tvx
