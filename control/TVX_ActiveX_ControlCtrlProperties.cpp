// The control's persistent properties: the exchange with the host's property bag on load and save.
#include <cstdio>

#include "control/AudioStreamPlayer.h"
#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/com/ErrorInfoObject.h"
#include "desktop/com/UserDataProtection.h"
#include "foundation/Logger.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Exchanged before the other properties, so a store of a later format is refused while the
// control's fields are still untouched.
const wchar_t wszVersionName[] = L"_Version";

// Moves one text property; a missing name leaves the field, a value of another type is refused.
HRESULT ExchangeText(IPropertyBag* pBag, bool bLoading, const wchar_t* wszName, std::wstring& Field)
{
    if (!bLoading)
    {
        // A variant that does not come back as VT_BSTR is reported as lack of memory, and nothing
        // is written to the bag.
        CVariantHolder Value(MakeVariantText(Field));
        return Value.Get().m_eType == VT_BSTR ? pBag->Write(wszName, Value.Get()) : E_OUTOFMEMORY;
    }
    CVariantHolder Value;
    // Any failed read counts as a missing name, whatever the error code: the field keeps its
    // present value and the load goes on.
    if (!Succeeded(pBag->Read(wszName, &Value.Get())))
        return S_OK;
    return VariantToText(Value.Get(), Field) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Integer counterpart of ExchangeText with the same rules: a failed read keeps iField and returns
// S_OK, and a value VariantToInt32 refuses gives DISP_E_TYPEMISMATCH.
HRESULT ExchangeInteger(IPropertyBag* pBag, bool bLoading, const wchar_t* wszName, int32_t& iField)
{
    if (!bLoading)
        return pBag->Write(wszName, MakeVariantI4(iField));
    CVariantHolder Value;
    if (!Succeeded(pBag->Read(wszName, &Value.Get())))
        return S_OK;
    return VariantToInt32(Value.Get(), iField) ? S_OK : DISP_E_TYPEMISMATCH;
}

// The same for a field that other threads read.
HRESULT ExchangeInteger(IPropertyBag* pBag, bool bLoading, const wchar_t* wszName,
                        std::atomic<int32_t>& iField)
{
    // The plain overload needs an int32_t reference, so the value passes through a local copy. On
    // a save, or when the name is missing, the same value is stored back.
    int32_t iValue = iField.load();
    const HRESULT hResult = ExchangeInteger(pBag, bLoading, wszName, iValue);
    iField.store(iValue);
    return hResult;
}

// The stored "Password" is the protected text; the field holds the password itself. A failure's
// reason goes to Reason.
HRESULT ExchangePassword(IPropertyBag* pBag, bool bLoading, std::wstring& Password, std::string& Reason)
{
    CUserDataProtection Protection;
    if (!bLoading)
    {
        // No password is stored as the empty text: there is nothing to protect, and a host without
        // a configuration folder for the key can still save.
        if (Password.empty())
        {
            // The empty text is written rather than the property left out, because a load treats
            // the two differently: empty text clears the password, a missing name keeps the
            // present one.
            std::wstring Empty;
            return ExchangeText(pBag, false, L"Password", Empty);
        }
        std::wstring Protected;
        if (!Protection.Protect(Password, Protected, &Reason))
        {
            // Never written in the clear.
            Reason = "The password was not saved: " + Reason;
            LogFormatted(GetProcessLogger(), ellError, "%s", Reason.c_str());
            return E_FAIL;
        }
        return ExchangeText(pBag, false, L"Password", Protected);
    }
    std::wstring Protected;
    // Keeps a missing property apart from a stored empty text; Protected is empty in both cases.
    bool bFound = false;
    {
        CVariantHolder Value;
        bFound = Succeeded(pBag->Read(L"Password", &Value.Get()));
        // Reason stays empty on this path, so the caller's Keep reports its general line instead.
        if (bFound && !VariantToText(Value.Get(), Protected))
            return DISP_E_TYPEMISMATCH;
    }
    if (!bFound)
        return S_OK;
    if (Protected.empty())
    {
        Password.clear();
        return S_OK;
    }
    std::wstring Clear;
    // Decrypts into a local, so a failure leaves the present password as it was; the swap below
    // happens only after success.
    if (!Protection.Unprotect(Protected, Clear, &Reason))
    {
        Reason = "The stored password was not loaded: " + Reason;
        LogFormatted(GetProcessLogger(), ellWarning, "%s", Reason.c_str());
        return E_ACCESSDENIED;
    }
    Password.swap(Clear);
    return S_OK;
}

} // namespace

HRESULT CTVX_ActiveX_ControlCtrl::GetClassID(SGuid* pClassId)
{
    if (pClassId == nullptr)
        return E_POINTER;
    *pClassId = CLSID_TVX_ActiveX_Control;
    return S_OK;
}

// Nothing to set: a new control starts with the values its fields already hold.
HRESULT CTVX_ActiveX_ControlCtrl::InitNew()
{
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlCtrl::Load(IPropertyBag* pBag)
{
    // Drops the reason of an earlier call, so that GetErrorInfo speaks only of this one. A null
    // bag leaves no reason, only E_POINTER.
    m_ErrorReason.clear();
    return pBag == nullptr ? E_POINTER : ExchangeProperties(pBag, true);
}

// The unnamed last argument has no effect: every property is tried on each save, changed or not.
HRESULT CTVX_ActiveX_ControlCtrl::Save(IPropertyBag* pBag, bool bClearDirty, bool)
{
    m_ErrorReason.clear();
    if (pBag == nullptr)
        return E_POINTER;
    const HRESULT hResult = ExchangeProperties(pBag, false);
    // After a failed save the control stays marked as modified, even if some properties reached
    // the bag.
    if (Succeeded(hResult) && bClearDirty)
        m_bModified = false;
    return hResult;
}

// Shared by Load and Save, so both use the same names in the same order. A version fault ends the
// exchange at once; a fault in a later property does not stop those after it.
HRESULT CTVX_ActiveX_ControlCtrl::ExchangeProperties(IPropertyBag* pBag, bool bLoading)
{
    // Version 1.0, checked: a store written by a later format is not read.
    int32_t iVersion = static_cast<int32_t>(PROPERTIES_VERSION);
    // On a load without a stored version iVersion keeps PROPERTIES_VERSION, so such a bag passes
    // the check below.
    const HRESULT hVersion = ExchangeInteger(pBag, bLoading, wszVersionName, iVersion);
    if (!Succeeded(hVersion))
        return hVersion;
    // Compared as unsigned, so a negative stored value is refused too: -1 becomes 0xFFFFFFFF.
    if (bLoading && static_cast<uint32_t>(iVersion) > PROPERTIES_VERSION)
    {
        char szLine[64];
        std::snprintf(szLine, sizeof(szLine), "Properties of version 0x%X are not read",
                      static_cast<uint32_t>(iVersion));
        m_ErrorReason = szLine;
        LogText(GetProcessLogger(), ellWarning, szLine);
        return E_FAIL;
    }

    // Every property is tried; the first fault is what the host hears, with its reason.
    HRESULT hResult = S_OK;
    std::string Reason;
    // Logs each failure but keeps only the first for the host. If Password fails with
    // E_ACCESSDENIED and DeviceID then with a type mismatch, the host gets E_ACCESSDENIED and the
    // password's reason, and the second fault is only logged. Reason is emptied after each failure
    // so that it cannot be attached to a later property.
    auto Keep = [this, &hResult, &Reason](HRESULT hStep, const char* szName)
    {
        if (Succeeded(hStep))
            return;
        char szLine[128];
        std::snprintf(szLine, sizeof(szLine), "Property \"%s\" was not exchanged (0x%08X)", szName,
                      static_cast<uint32_t>(hStep));
        LogText(GetProcessLogger(), ellWarning, szLine);
        if (Succeeded(hResult))
        {
            hResult = hStep;
            m_ErrorReason = Reason.empty() ? szLine : Reason;
        }
        Reason.clear();
    };
    Keep(ExchangeText(pBag, bLoading, L"ServerAddress", m_ServerAddress), "ServerAddress");
    Keep(ExchangeText(pBag, bLoading, L"UserName", m_UserName), "UserName");
    // Reason is filled while the arguments are evaluated, before Keep runs and reads it through
    // its reference.
    Keep(ExchangePassword(pBag, bLoading, m_Password, Reason), "Password");
    Keep(ExchangeInteger(pBag, bLoading, L"DeviceID", m_iDeviceID), "DeviceID");
    Keep(ExchangeInteger(pBag, bLoading, L"VideoChannelIndex", m_iVideoChannelIndex), "VideoChannelIndex");
    Keep(ExchangeInteger(pBag, bLoading, L"AudioChannelIndex", m_iAudioChannelIndex), "AudioChannelIndex");
    Keep(ExchangeInteger(pBag, bLoading, L"AudioOutChannelIndex", m_iAudioOutChannelIndex),
         "AudioOutChannelIndex");
    Keep(ExchangeInteger(pBag, bLoading, L"SoundDeviceIndex", m_iSoundDeviceIndex), "SoundDeviceIndex");
    Keep(ExchangeInteger(pBag, bLoading, L"SoundInputDeviceIndex", m_iSoundInputDeviceIndex),
         "SoundInputDeviceIndex");

    // From here on the steps run even when a property failed, and work with whatever the fields
    // now hold. HandleVideoPacket feeds the player only in mode 1.
    if (!m_ServerAddress.empty())
        m_iMode = 1;
    if (m_pAudioStreamPlayer)
    {
        m_pAudioStreamPlayer->SetSoundDeviceID(m_iSoundDeviceIndex);
        m_pAudioStreamPlayer->Select(m_iDeviceID, m_iAudioChannelIndex, false);
    }
    // Copies the device and channel fields into the talk-back chain under its lock, so it has to
    // follow the exchange.
    ConfigureTalkBack();
    return hResult;
}

HRESULT CTVX_ActiveX_ControlCtrl::InterfaceSupportsErrorInfo(const SGuid& InterfaceId)
{
    // Tells the host that GetErrorInfo can explain failures of the property bag interface, and of
    // no other.
    return InterfaceId == IID_IPersistPropertyBag ? S_OK : S_FALSE;
}

HRESULT CTVX_ActiveX_ControlCtrl::GetErrorInfo(IErrorInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return E_POINTER;
    *ppInfo = nullptr;
    if (m_ErrorReason.empty())
        return S_FALSE;
    *ppInfo = new CErrorInfoObject(Utf8ToWide(m_ErrorReason));
    // A reason is handed out once; a second call returns S_FALSE until another failure sets a new
    // one.
    m_ErrorReason.clear();
    return S_OK;
}

} // namespace tvx
