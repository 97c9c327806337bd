// The control's dispatch interface: Invoke finds the member by dispatch id in the type library,
// checks the kind of call and the arguments against the member's types, and routes the call to the
// property's get or put or to the method.
#include "control/ControlIdentifiers.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

namespace
{

// The most arguments a member of the interface takes.
constexpr uint32_t MAX_ARGUMENTS = 3;

// The values must agree with the ids in the control's type library, because Invoke looks each id
// up there first and refuses one it does not find. A new member therefore needs an entry there,
// one here, and a case in GetProperty and PutProperty or in CallMethod. The first group holds the
// properties, the second the methods.
enum EDispatchId : DISPID
{
    DISPID_VIDEO_CHANNEL_INDEX = 11,
    DISPID_DEVICE_ID = 12,
    DISPID_SERVER_ADDRESS = 13,
    DISPID_SERVER_USER_NAME = 14,
    DISPID_SERVER_PASSWORD = 15,
    DISPID_OUTPUT_MEDIA_FILE_NAME = 32,
    DISPID_INPUT_MEDIA_FILE_NAME = 33,
    DISPID_FRAME_INDEX = 34,
    DISPID_FRAME_COUNT = 35,
    DISPID_FRAME_RATE = 41,
    DISPID_VIDEO_BITRATE = 42,
    DISPID_AUDIO_CHANNEL_INDEX = 45,
    DISPID_SOUND_DEVICE_INDEX = 46,
    DISPID_CAMERA_ENGINE_INDEX = 47,
    DISPID_MAX_CAMERA_ENGINE_LOCATIONS = 56,
    DISPID_NUM_USED_CAMERA_LOCATION_NAMES = 57,
    DISPID_CONNECTION_TECHNOLOGY = 58,
    DISPID_CONNECTION_PROVIDER_NAME = 59,
    DISPID_NUM_INPUT_PORTS = 60,
    DISPID_NUM_OUTPUT_PORTS = 61,
    DISPID_SOUND_INPUT_DEVICE_INDEX = 66,
    DISPID_AUDIO_OUT_CHANNEL_INDEX = 67,
    DISPID_NUM_VIDEO_CHANNELS = 68,
    DISPID_NUM_AUDIO_CHANNELS = 69,
    DISPID_NUM_AUDIO_OUT_CHANNELS = 70,
    DISPID_NUM_SOUND_DEVICES = 71,
    DISPID_NUM_SOUND_INPUT_DEVICES = 72,
    DISPID_SECURE_CONNECTION = 76,
    DISPID_VERSION = 78,

    // The standard COM id for an about box, which is why it is negative and outside the control's
    // own numbering.
    DISPID_ABOUT_BOX = -552,
    DISPID_START_WINDOWS_SOCKETS = 31,
    DISPID_PLAY = 36,
    DISPID_PAUSE = 37,
    DISPID_STOP = 38,
    DISPID_SET_LIVE_MODE = 39,
    DISPID_SET_PLAYBACK_MODE = 40,
    DISPID_RESTART_MEDIA = 43,
    DISPID_SAVE_IMAGE = 44,
    DISPID_MOVE_CAMERA = 48,
    DISPID_ZOOM_IN = 49,
    DISPID_ZOOM_OUT = 50,
    DISPID_SAVE_CAMERA_LOCATION = 51,
    DISPID_MOVE_CAMERA_TO_LOCATION = 52,
    DISPID_SET_CAMERA_LOCATION_NAME = 53,
    DISPID_GET_CAMERA_LOCATION_NAME = 54,
    DISPID_EMPTY_CAMERA_LOCATIONS_LIST = 55,
    DISPID_GET_INPUT_PORT_VALUE = 62,
    DISPID_GET_OUTPUT_PORT_VALUE = 63,
    DISPID_SET_OUTPUT_PORT_VALUE = 64,
    DISPID_CLEANUP = 65,
    DISPID_GET_SOUND_DEVICE_NAME = 73,
    DISPID_GET_SOUND_INPUT_DEVICE_NAME = 74,
    DISPID_GET_DEVICE_NAME = 75,
    DISPID_CALCULATE_VIDEO_LATENCY = 77,
};

// Zoom directions of the "Zoom Camera" command.
constexpr int32_t ZOOM_IN = 1;
constexpr int32_t ZOOM_OUT = 2;

// A null result means that the caller does not want the value, which is not an error.
void ReturnInteger(int32_t iValue, SVariant* pResult)
{
    if (pResult != nullptr)
        *pResult = MakeVariantI4(iValue);
}

// The name of a sound device of the list; none outside it.
const std::wstring* SoundDeviceName(const std::vector<SSoundDeviceInfo>& Devices, int32_t iIndex)
{
    // The pointer leads into the list itself, so it is good only while the list is unchanged;
    // callers hand it straight to ReturnText. With two devices, 0 and 1 give names, while 2 and -1
    // give null, which the script sees as an empty text.
    return iIndex >= 0 && static_cast<size_t>(iIndex) < Devices.size()
               ? &Devices[static_cast<size_t>(iIndex)].m_Name
               : nullptr;
}

} // namespace

// The argument count and types are settled here, before anything runs, so GetProperty and
// CallMethod need not check them again. Calling a member in the wrong way, such as a method
// through a property get, gives the same DISP_E_MEMBERNOTFOUND as an unknown id.
HRESULT CTVX_ActiveX_ControlCtrl::Invoke(DISPID DispId, uint16_t usFlags, const SDispParams& Parameters,
                                         SVariant* pResult)
{
    TVX_STATE_SCOPE("AXC::Invoke");
    const STypeMember* pMember = STypeLibrary::FindMember(GetControlTypeLibrary().m_Dispatch, DispId);
    if (pMember == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    // A count without an argument array is refused here, as the code below indexes the array by
    // that count.
    if (Parameters.m_uiCount > 0 && Parameters.m_pArguments == nullptr)
        return E_INVALIDARG;
    if (pMember->m_eKind == etmProperty)
    {
        // Put is tested first, so a call whose flags hold both put and get is treated as a put.
        if ((usFlags & DISPATCH_PROPERTYPUT) != 0)
        {
            if (Parameters.m_uiCount != 1)
                return DISP_E_BADPARAMCOUNT;
            return PutProperty(DispId, Parameters.m_pArguments[0]);
        }
        // Only the get bit matters. Callers that cannot tell a property from a method may set
        // DISPATCH_METHOD along with DISPATCH_PROPERTYGET, and such a call passes here as well as
        // in the method test below.
        if ((usFlags & DISPATCH_PROPERTYGET) == 0)
            return DISP_E_MEMBERNOTFOUND;
        if (Parameters.m_uiCount != 0)
            return DISP_E_BADPARAMCOUNT;
        return GetProperty(DispId, pResult);
    }

    if ((usFlags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;
    // The second test protects aiValues, which has three slots: a member declared with four
    // arguments would be refused even if the caller passed all four.
    if (Parameters.m_uiCount != pMember->m_uiArgumentCount || Parameters.m_uiCount > MAX_ARGUMENTS)
        return DISP_E_BADPARAMCOUNT;
    // Integers by position; a method takes at most one text.
    int32_t aiValues[MAX_ARGUMENTS] = {};
    std::wstring Text;
    // Each argument is converted by the type declared for its position. A text leaves its own slot
    // in aiValues at 0 and does not shift the others, so the positions CallMethod reads must match
    // the declaration in the type library.
    for (uint32_t i = 0; i < Parameters.m_uiCount; ++i)
    {
        const bool bTaken = pMember->m_peArgumentTypes[i] == VT_BSTR
                                ? VariantToText(Parameters.m_pArguments[i], Text)
                                : VariantToInt32(Parameters.m_pArguments[i], aiValues[i]);
        // Conversion is complete before the method is called, so a mismatch in the last argument
        // leaves the control and the device untouched.
        if (!bTaken)
            return DISP_E_TYPEMISMATCH;
    }
    return CallMethod(DispId, aiValues, Text, pResult);
}

HRESULT CTVX_ActiveX_ControlCtrl::ReturnText(const std::wstring* pText, SVariant* pResult) const
{
    if (pResult == nullptr)
        return S_OK;
    // A null BSTR counts as an empty string in COM, so a missing name reaches the caller as empty
    // text with S_OK, not as an error.
    BSTR bstrText = nullptr;
    if (pText != nullptr)
    {
        bstrText = m_pfnAllocateText(pText->data(), pText->size());
        // The result is written only after this test, so on failure it keeps what it held.
        if (bstrText == nullptr)
            return E_OUTOFMEMORY;
    }
    // By the COM rules the text now belongs to the caller, who has to free it.
    pResult->m_eType = VT_BSTR;
    pResult->m_bstrVal = bstrText;
    return S_OK;
}

// The lookup runs in three stages: values the control holds itself, then the last configuration,
// then the last status. An id that one switch does not handle falls through to the next, so the
// device records are fetched only for properties that need them.
HRESULT CTVX_ActiveX_ControlCtrl::GetProperty(DISPID DispId, SVariant* pResult)
{
    switch (DispId)
    {
        case DISPID_VIDEO_CHANNEL_INDEX:
            ReturnInteger(m_iVideoChannelIndex.load(), pResult);
            return S_OK;
        case DISPID_DEVICE_ID:
            ReturnInteger(m_iDeviceID.load(), pResult);
            return S_OK;
        case DISPID_SERVER_ADDRESS:
            return ReturnText(&m_ServerAddress, pResult);
        case DISPID_SERVER_USER_NAME:
            return ReturnText(&m_UserName, pResult);
        case DISPID_SERVER_PASSWORD:
            return ReturnText(&m_Password, pResult);
        case DISPID_OUTPUT_MEDIA_FILE_NAME:
        {
            // The local copy has to outlive the call to ReturnText, which is given only its
            // address.
            const std::wstring Name = GetOutputMediaFileName();
            return ReturnText(&Name, pResult);
        }
        case DISPID_INPUT_MEDIA_FILE_NAME:
        {
            const std::wstring Name = GetInputMediaFileName();
            return ReturnText(&Name, pResult);
        }
        case DISPID_FRAME_INDEX:
            ReturnInteger(GetFrameIndex(), pResult);
            return S_OK;
        case DISPID_FRAME_COUNT:
            ReturnInteger(GetFrameCount(), pResult);
            return S_OK;
        case DISPID_FRAME_RATE:
            ReturnInteger(GetFrameRate(), pResult);
            return S_OK;
        case DISPID_VIDEO_BITRATE:
            ReturnInteger(GetVideoBitrate(), pResult);
            return S_OK;
        case DISPID_AUDIO_CHANNEL_INDEX:
            ReturnInteger(m_iAudioChannelIndex.load(), pResult);
            return S_OK;
        case DISPID_SOUND_DEVICE_INDEX:
            ReturnInteger(m_iSoundDeviceIndex, pResult);
            return S_OK;
        case DISPID_CAMERA_ENGINE_INDEX:
            ReturnInteger(m_iCameraEngineIndex.load(), pResult);
            return S_OK;
        case DISPID_SOUND_INPUT_DEVICE_INDEX:
            ReturnInteger(m_iSoundInputDeviceIndex, pResult);
            return S_OK;
        case DISPID_AUDIO_OUT_CHANNEL_INDEX:
            ReturnInteger(m_iAudioOutChannelIndex.load(), pResult);
            return S_OK;
        case DISPID_NUM_SOUND_DEVICES:
            ReturnInteger(static_cast<int32_t>(m_SoundOutputDevices.size()), pResult);
            return S_OK;
        case DISPID_NUM_SOUND_INPUT_DEVICES:
            ReturnInteger(static_cast<int32_t>(m_SoundInputDevices.size()), pResult);
            return S_OK;
        case DISPID_SECURE_CONNECTION:
            // Returned as the integer 1 or 0, not as a VARIANT_BOOL, whose true value is -1.
            ReturnInteger(m_bSecureConnection ? 1 : 0, pResult);
            return S_OK;
        case DISPID_VERSION:
            ReturnInteger(VERSION_NUMBER, pResult);
            return S_OK;
        default:
            break;
    }

    // Read-outs of the device's last configuration.
    switch (DispId)
    {
        case DISPID_MAX_CAMERA_ENGINE_LOCATIONS:
        case DISPID_NUM_INPUT_PORTS:
        case DISPID_NUM_OUTPUT_PORTS:
        case DISPID_NUM_VIDEO_CHANNELS:
        case DISPID_NUM_AUDIO_CHANNELS:
        case DISPID_NUM_AUDIO_OUT_CHANNELS:
        {
            // One configuration serves all six properties, so the second test of the id below only
            // picks the field.
            CCaptureDeviceConfiguration Configuration;
            const bool bKnown = GetDeviceConfiguration(Configuration);
            // The channel counts are of a real device only.
            const bool bCounted = bKnown && m_iDeviceID.load() > 0;
            // Stays 0 when no configuration is known. The ports and camera locations need just a
            // known configuration, while the channel counts also need a positive device id: with
            // id 0 and a known configuration, the port counts are reported but the channel counts
            // are 0.
            int32_t iValue = 0;
            if (DispId == DISPID_MAX_CAMERA_ENGINE_LOCATIONS && bKnown)
                iValue = Configuration.GetPtzEngineMaxStoredLocations(m_iCameraEngineIndex.load());
            else if (DispId == DISPID_NUM_INPUT_PORTS && bKnown)
                iValue = static_cast<int32_t>(Configuration.m_InputPorts.size());
            else if (DispId == DISPID_NUM_OUTPUT_PORTS && bKnown)
                iValue = static_cast<int32_t>(Configuration.m_OutputPorts.size());
            else if (DispId == DISPID_NUM_VIDEO_CHANNELS && bCounted)
                iValue = Configuration.m_iNumVideoChannels;
            else if (DispId == DISPID_NUM_AUDIO_CHANNELS && bCounted)
                iValue = Configuration.m_iNumAudioChannels;
            else if (DispId == DISPID_NUM_AUDIO_OUT_CHANNELS && bCounted)
                iValue = Configuration.m_iNumAudioOutChannels;
            ReturnInteger(iValue, pResult);
            return S_OK;
        }
        default:
            break;
    }

    // Read-outs of the device's last status.
    CCaptureDeviceStatus Status;
    // Also reached by an id that neither switch above handles, which then ends in
    // DISP_E_MEMBERNOTFOUND below. Without a status the count reads as 0 and the two texts as
    // empty, each with S_OK.
    const bool bKnown = GetDeviceStatus(Status);
    switch (DispId)
    {
        case DISPID_NUM_USED_CAMERA_LOCATION_NAMES:
            ReturnInteger(bKnown ? Status.GetPtzEngineLocationCount(m_iCameraEngineIndex.load()) : 0,
                          pResult);
            return S_OK;
        case DISPID_CONNECTION_TECHNOLOGY:
            return ReturnText(bKnown ? &Status.m_wsConnectionTechnology : nullptr, pResult);
        case DISPID_CONNECTION_PROVIDER_NAME:
            return ReturnText(bKnown ? &Status.m_wsProviderName : nullptr, pResult);
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

HRESULT CTVX_ActiveX_ControlCtrl::PutProperty(DISPID DispId, const SVariant& Value)
{
    // Looked up again for the value's type. The result is used without a test because Invoke has
    // already found the same id, so any other caller must pass only ids that the type library
    // contains.
    const STypeMember* pMember = STypeLibrary::FindMember(GetControlTypeLibrary().m_Dispatch, DispId);
    int32_t iValue = 0;
    std::wstring Text;
    const bool bText = pMember->m_eResultType == VT_BSTR;
    switch (DispId)
    {
        // These read-only properties are refused before the value is looked at, so the caller gets
        // CTL_E_SETNOTSUPPORTED whatever type it passed. The version and the frame count are not
        // among them: writing those succeeds without effect.
        case DISPID_CAMERA_ENGINE_INDEX:
        case DISPID_MAX_CAMERA_ENGINE_LOCATIONS:
        case DISPID_NUM_USED_CAMERA_LOCATION_NAMES:
        case DISPID_CONNECTION_TECHNOLOGY:
        case DISPID_CONNECTION_PROVIDER_NAME:
        case DISPID_NUM_INPUT_PORTS:
        case DISPID_NUM_OUTPUT_PORTS:
        case DISPID_NUM_VIDEO_CHANNELS:
        case DISPID_NUM_AUDIO_CHANNELS:
        case DISPID_NUM_AUDIO_OUT_CHANNELS:
        case DISPID_NUM_SOUND_DEVICES:
        case DISPID_NUM_SOUND_INPUT_DEVICES:
            return CTL_E_SETNOTSUPPORTED;
        default:
            break;
    }
    // Converted before anything is changed, so a mismatch leaves the property as it was. This also
    // holds for the version and the frame count, whose value must still convert to an integer.
    if (bText ? !VariantToText(Value, Text) : !VariantToInt32(Value, iValue))
        return DISP_E_TYPEMISMATCH;

    // The way a case ends decides the modified flag: break leads to SetModifiedFlag at the end,
    // while return skips it. A setter that marks the control itself must return, or an unchanged
    // value would mark it too.
    switch (DispId)
    {
        // The setters that compare first mark the control modified themselves.
        case DISPID_VIDEO_CHANNEL_INDEX:
            PutVideoChannelIndex(iValue);
            return S_OK;
        case DISPID_DEVICE_ID:
            PutDeviceID(iValue);
            return S_OK;
        case DISPID_AUDIO_CHANNEL_INDEX:
            PutAudioChannelIndex(iValue);
            return S_OK;
        case DISPID_AUDIO_OUT_CHANNEL_INDEX:
            PutAudioOutChannelIndex(iValue);
            return S_OK;
        case DISPID_VERSION:
            // The version is the module's; nothing to write, nothing modified.
            return S_OK;
        case DISPID_SERVER_ADDRESS:
            m_ServerAddress = Text;
            // A new address takes the control to live mode even when it is not attached. The
            // connection itself is made here only if it is.
            m_iMode.store(MODE_LIVE);
            if (m_bAttached)
                ConnectToServer();
            break;
        case DISPID_SERVER_USER_NAME:
            // Taken at the next connection.
            m_UserName = Text;
            if (m_pMonitorBehavior)
                m_pMonitorBehavior->GetIdentification()->m_wsUserName = Text;
            break;
        case DISPID_SERVER_PASSWORD:
            m_Password = Text;
            if (m_pMonitorBehavior)
                m_pMonitorBehavior->GetIdentification()->m_wsPassword = Text;
            break;
        case DISPID_OUTPUT_MEDIA_FILE_NAME:
            // Only a recording that started marks the control modified, not an end or a failed
            // open.
            if (!SetOutputMediaFileName(Text.c_str()))
                return S_OK;
            break;
        case DISPID_INPUT_MEDIA_FILE_NAME:
            // Unlike the output file, the input file marks the control modified whatever comes of
            // the call.
            SetInputMediaFileName(Text.c_str());
            break;
        case DISPID_FRAME_INDEX:
            PutFrameIndex(iValue);
            break;
        case DISPID_FRAME_COUNT:
            // The count is what the recording or the playback has; a write changes nothing.
            break;
        case DISPID_FRAME_RATE:
            // PutFrameRate and PutVideoBitrate neither compare with the old value nor set the
            // modified flag, so these cases leave by break and an equal value marks the control as
            // well.
            PutFrameRate(iValue);
            break;
        case DISPID_VIDEO_BITRATE:
            PutVideoBitrate(iValue);
            break;
        case DISPID_SOUND_DEVICE_INDEX:
            // The audio stream player takes it at the next property exchange.
            m_iSoundDeviceIndex = iValue;
            break;
        case DISPID_SOUND_INPUT_DEVICE_INDEX:
            // The talk-back takes it at its next configuration.
            m_iSoundInputDeviceIndex = iValue;
            break;
        case DISPID_SECURE_CONNECTION:
            // At once, also before the window exists; the engine attachment connects again later.
            m_bSecureConnection = iValue != 0;
            // Any nonzero value counts as secure, including the -1 of a true VARIANT_BOOL. There
            // is no comparison with the old setting, so writing the same value connects again.
            ConnectToServer();
            break;
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
    SetModifiedFlag();
    return S_OK;
}

// Expects what Invoke prepared: an array of MAX_ARGUMENTS integers, 0 where no integer was passed,
// and an empty Text when there was none. For the methods that send a command, S_OK does not tell
// whether it reached the device, since SendCommand reports nothing back.
HRESULT CTVX_ActiveX_ControlCtrl::CallMethod(DISPID DispId, const int32_t* piValues, const std::wstring& Text,
                                             SVariant* pResult)
{
    switch (DispId)
    {
        case DISPID_ABOUT_BOX:
            AboutBox();
            return S_OK;
        case DISPID_START_WINDOWS_SOCKETS:
            // The outcome is dropped on purpose by the cast, so the caller gets S_OK either way.
            static_cast<void>(InitializeSockets());
            return S_OK;
        case DISPID_PLAY:
            Play();
            return S_OK;
        case DISPID_PAUSE:
            Pause();
            return S_OK;
        case DISPID_STOP:
            Stop();
            return S_OK;
        case DISPID_SET_LIVE_MODE:
            SetLiveMode();
            return S_OK;
        case DISPID_SET_PLAYBACK_MODE:
            SetPlaybackMode();
            return S_OK;
        case DISPID_RESTART_MEDIA:
        {
            // Goes through SendCommand directly, so the checks of SendMediaCommand for a known
            // device and a channel of 0 or more do not apply here.
            SCaptureDeviceCommand Command;
            Command.m_ectType = ectRestartChannel;
            Command.m_emtMediaType = emtVideo;
            Command.m_iIndex = m_iVideoChannelIndex.load();
            SendCommand(Command);
            return S_OK;
        }
        case DISPID_SAVE_IMAGE:
            SaveImage(Text.c_str());
            return S_OK;
        case DISPID_MOVE_CAMERA:
        {
            // Addressed to the camera engine, not to the video channel. The arguments are angle,
            // speed and duration: 90, 5 and 500 set m_iAngle to 90, m_iCameraSpeed to 5 and
            // m_iTimeInMilliseconds to 500. The 0 returned is fixed and says nothing about the
            // movement.
            SCaptureDeviceCommand Command;
            Command.m_ectType = ectMoveCamera;
            Command.m_iIndex = m_iCameraEngineIndex.load();
            Command.m_iAngle = piValues[0];
            Command.m_iCameraSpeed = piValues[1];
            Command.m_iTimeInMilliseconds = piValues[2];
            SendCommand(Command);
            ReturnInteger(0, pResult);
            return S_OK;
        }
        case DISPID_ZOOM_IN:
        case DISPID_ZOOM_OUT:
        {
            SCaptureDeviceCommand Command;
            Command.m_ectType = ectZoomCamera;
            Command.m_iIndex = m_iCameraEngineIndex.load();
            // The constant is cast to the command's enum, so ZOOM_IN and ZOOM_OUT have to keep the
            // values of that enum. Zooming in with 300 sends direction 1 for 300 milliseconds.
            Command.m_ezdZoomDirection =
                static_cast<EZoomDirection>(DispId == DISPID_ZOOM_IN ? ZOOM_IN : ZOOM_OUT);
            Command.m_iTimeInMilliseconds = piValues[0];
            SendCommand(Command);
            ReturnInteger(0, pResult);
            return S_OK;
        }
        case DISPID_SAVE_CAMERA_LOCATION:
        case DISPID_MOVE_CAMERA_TO_LOCATION:
        case DISPID_SET_CAMERA_LOCATION_NAME:
        case DISPID_EMPTY_CAMERA_LOCATIONS_LIST:
        {
            // The four commands differ only in their type and in which fields they fill, so they
            // share one path; the default of the chain is the emptying of the list.
            SCaptureDeviceCommand Command;
            Command.m_ectType = DispId == DISPID_SAVE_CAMERA_LOCATION       ? ectSaveCameraLocation
                                : DispId == DISPID_MOVE_CAMERA_TO_LOCATION  ? ectMoveCameraToLocation
                                : DispId == DISPID_SET_CAMERA_LOCATION_NAME ? ectSetCameraLocationName
                                                                            : ectEmptyLocationsList;
            Command.m_iIndex = m_iCameraEngineIndex.load();
            // Emptying the list takes no argument, so the location index keeps the command's own
            // default.
            if (DispId != DISPID_EMPTY_CAMERA_LOCATIONS_LIST)
                Command.m_iLocationIndex = piValues[0];
            if (DispId == DISPID_SET_CAMERA_LOCATION_NAME)
                Command.m_wsName = Text;
            SendCommand(Command);
            ReturnInteger(0, pResult);
            return S_OK;
        }
        case DISPID_GET_CAMERA_LOCATION_NAME:
        {
            CCaptureDeviceStatus Status;
            std::wstring Name;
            // The name is asked for only when there is a status. If either step fails, the caller
            // gets an empty text with S_OK, which looks the same as a location with an empty name.
            const bool bFound =
                GetDeviceStatus(Status) &&
                Status.GetPtzEngineLocationName(m_iCameraEngineIndex.load(), piValues[0], Name);
            return ReturnText(bFound ? &Name : nullptr, pResult);
        }
        case DISPID_GET_INPUT_PORT_VALUE:
        case DISPID_GET_OUTPUT_PORT_VALUE:
        {
            CCaptureDeviceStatus Status;
            // Stands for a value that is not known, and is what the caller gets when the device
            // has no status.
            int32_t iValue = -1;
            std::wstring Name;
            // The lookup writes straight into iValue, so after a failed one the value is set back
            // to -1 in case it was touched. A port that is found keeps the value it reported.
            if (GetDeviceStatus(Status) &&
                !(DispId == DISPID_GET_INPUT_PORT_VALUE ? Status.GetInputPort(piValues[0], iValue, Name)
                                                        : Status.GetOutputPort(piValues[0], iValue, Name)))
                iValue = -1;
            ReturnInteger(iValue, pResult);
            return S_OK;
        }
        case DISPID_SET_OUTPUT_PORT_VALUE:
        {
            // The first argument is the port and the second its new value. Neither the current
            // channel nor the camera engine plays a part, and the result is left unwritten.
            SCaptureDeviceCommand Command;
            Command.m_ectType = ectSetPortValue;
            Command.m_iIndex = piValues[0];
            Command.m_iValue = piValues[1];
            SendCommand(Command);
            return S_OK;
        }
        case DISPID_CLEANUP:
            Cleanup();
            return S_OK;
        case DISPID_GET_SOUND_DEVICE_NAME:
            // The index counts from 0 within the list whose size the sound device count property
            // returns, so with a count of 3 the last valid index is 2.
            return ReturnText(SoundDeviceName(m_SoundOutputDevices, piValues[0]), pResult);
        case DISPID_GET_SOUND_INPUT_DEVICE_NAME:
            return ReturnText(SoundDeviceName(m_SoundInputDevices, piValues[0]), pResult);
        case DISPID_GET_DEVICE_NAME:
        {
            // The id comes from the argument, so this can name a device other than the one the
            // control currently shows.
            IHasLastDeviceStatus* pSource = GetRecordSource();
            std::wstring Name;
            const bool bFound = pSource != nullptr && pSource->GetDeviceName(piValues[0], Name);
            return ReturnText(bFound ? &Name : nullptr, pResult);
        }
        case DISPID_CALCULATE_VIDEO_LATENCY:
            // The latency is worked out only when the caller wants a result, and is returned as a
            // 64-bit integer, unlike the other numbers of this interface.
            if (pResult != nullptr)
                *pResult = MakeVariantI8(CalculateVideoLatency());
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

} // namespace tvx
