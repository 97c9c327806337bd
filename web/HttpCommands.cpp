/*
 * Turns web requests into device commands and answers them. HandleCommand settles access, lets
 * BuildCommand check the parameters and fill the command, and passes the result to the manager.
 * Stopping a recording takes one more step: FindRecording looks up the identifier of the running
 * recording, because the request names only device, channels and place. The manager reference is
 * the only state kept, so requests share nothing else here.
 */
#include "web/HttpCommands.h"

#include "foundation/StateScope.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/RecordingsList.h"

namespace tvx
{
namespace
{

// Clearing first matters because callers reuse one string for several parameters: an absent
// "action" must not be read as the "target" fetched before it.
bool GetText(const CURLParametersMap& Parameters, const char* szName, std::string& Value)
{
    Value.clear();
    return Parameters.GetValue(szName, Value);
}

} // namespace

// Fills the command step by step, so after eccBadRequest it may be half set and must not be sent.
// Numeric defaults lie outside the accepted range, which makes an absent parameter fail the same
// test as a bad one. After eccStopRecording the caller still has to set m_iIndex.
CHttpCommands::ECommandCheck CHttpCommands::BuildCommand(ECommandEndpoint eEndpoint,
                                                         const CURLParametersMap& Parameters,
                                                         SCaptureDeviceCommand& Command)
{
    Command.m_iDeviceID = Parameters.GetInt("device_id", 0);
    if (Command.m_iDeviceID < 1)
    {
        return eccBadRequest;
    }
    std::string Value;
    switch (eEndpoint)
    {
        case ecePtz:
        {
            Command.m_wsMonitorsChain = L"0";
            Command.m_iIndex = Parameters.GetInt("index", -1);
            if (Command.m_iIndex < 0)
            {
                return eccBadRequest;
            }
            GetText(Parameters, "operation", Value);
            std::string Operation = Value;
            for (char& c : Operation)
            {
                // Folds ASCII letters only, independent of the locale, so "MOVE" works like
                // "move". The other words, such as "in", "server" or "start", are compared
                // exactly.
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
            Command.m_iTimeInMilliseconds = Parameters.GetInt("time", 0);
            if (Operation == "move")
            {
                Command.m_ectType = ectMoveCamera;
                Command.m_iAngle = Parameters.GetInt("angle", -1);
                Command.m_iCameraSpeed = Parameters.GetInt("speed", 0);
                // Angle 0 is valid, so its default is -1, while speed and time must be at least 1.
                // For example angle=0, speed=3, time=500 is sent, but the same request without a
                // time is refused.
                if (Command.m_iAngle < 0 || Command.m_iCameraSpeed < 1 || Command.m_iTimeInMilliseconds < 1)
                {
                    return eccBadRequest;
                }
                return eccSend;
            }
            if (Operation == "zoom")
            {
                Command.m_ectType = ectZoomCamera;
                if (!GetText(Parameters, "direction", Value) || Command.m_iTimeInMilliseconds < 1)
                {
                    return eccBadRequest;
                }
                if (Value == "in")
                {
                    Command.m_ezdZoomDirection = ezdIn;
                }
                else if (Value == "out")
                {
                    Command.m_ezdZoomDirection = ezdOut;
                }
                else
                {
                    return eccBadRequest;
                }
                return eccSend;
            }
            return eccBadRequest;
        }
        case eceSetPortValue:
            Command.m_wsMonitorsChain = L"0";
            Command.m_ectType = ectSetPortValue;
            Command.m_iIndex = Parameters.GetInt("index", -1);
            Command.m_iValue = Parameters.GetInt("value", -1);
            // The port takes just 0 or 1. The default of -1 keeps a missing value from switching
            // the port to 0.
            if (Command.m_iIndex < 0 || (Command.m_iValue != 0 && Command.m_iValue != 1))
            {
                return eccBadRequest;
            }
            return eccSend;
        case eceSms:
        {
            Command.m_wsMonitorsChain = L"0";
            Command.m_ectType = ectSendSMS;
            std::string Phone;
            std::string Message;
            // GetText must run before the empty test, since it fills the string: a parameter that
            // is present but blank is refused like an absent one.
            if (!GetText(Parameters, "phone_number", Phone) || Phone.empty() ||
                !GetText(Parameters, "message", Message) || Message.empty())
            {
                return eccBadRequest;
            }
            Command.m_wsPhoneNumber = Utf8ToWide(Phone);
            Command.m_wsText = Utf8ToWide(Message);
            return eccSend;
        }
        case eceRecord:
        {
            Command.m_iVideoChannel = Parameters.GetInt("video_ch", -1);
            Command.m_iAudioChannel = Parameters.GetInt("audio_ch", -1);
            // One channel is enough. With video_ch=0 and no audio_ch the audio channel stays -1,
            // and the later lookup for a stop uses that same pair.
            if (Command.m_iVideoChannel < 0 && Command.m_iAudioChannel < 0)
            {
                return eccBadRequest;
            }
            GetText(Parameters, "target", Value);
            if (Value == "server")
            {
                Command.m_emrMachineRole = emrLocal;
            }
            else if (Value == "device")
            {
                Command.m_emrMachineRole = emrDevice;
            }
            else
            {
                return eccBadRequest;
            }
            GetText(Parameters, "action", Value);
            if (Value == "start")
            {
                Command.m_ectType = ectStartRecording;
                return eccSend;
            }
            if (Value == "stop")
            {
                Command.m_ectType = ectStopRecording;
                // A separate outcome, since the recording's identifier is not among the parameters
                // and finding it needs the manager, which this static method does not have.
                return eccStopRecording;
            }
            return eccBadRequest;
        }
    }
    // Reached only with an endpoint value outside the enumeration, as the cases above all return.
    return eccBadRequest;
}

// Looks first through this server's recorders; without a collection the list stays empty. That
// result serves both a stop on the server and a stop on a local device. For a remote device the
// answer comes from the last status held for it, so it is as recent as that status.
int32_t CHttpCommands::FindRecording(const SCaptureDeviceCommand& Command)
{
    SRecordingsList Local;
    IMediaRecordersCollection* pRecorders = m_Manager.GetRecordersCollection();
    if (pRecorders != nullptr)
    {
        pRecorders->GetStatus(Local);
    }
    const int32_t iLocal =
        Local.FindRecording(Command.m_iDeviceID, Command.m_iVideoChannel, Command.m_iAudioChannel, true);
    if (Command.m_emrMachineRole == emrLocal)
    {
        return iLocal;
    }
    // The device's own recording: this server's for a local device, else what its status lists.
    if (m_Manager.IsLocalDevice(Command.m_iDeviceID))
    {
        return iLocal;
    }
    CCaptureDeviceStatus Status;
    if (!m_Manager.GetLastDeviceStatus(Command.m_iDeviceID, Status))
    {
        // Without a status nothing is known to run, and the caller treats this like a recording
        // that was not found.
        return -1;
    }
    return Status.m_Recordings.FindRecording(Command.m_iDeviceID, Command.m_iVideoChannel,
                                             Command.m_iAudioChannel, true);
}

bool CHttpCommands::HandleCommand(CMessagingConnectionContext* pContext, ECommandEndpoint eEndpoint,
                                  const CURLParametersMap& Parameters)
{
    // Indexed by the endpoint value, so the order must follow ECommandEndpoint, and a new endpoint
    // needs an entry here as well as a case in BuildCommand.
    static const char* const SCOPES[] = {"MPM::HPTZP", "MPM::HSPVP", "MPM::HSMSP", "MPM::HRP"};
    TVX_STATE_SCOPE(SCOPES[eEndpoint]);
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    // Who asks is settled before what is asked: without the level, the delayed 401 and nothing more.
    const int32_t iDeviceID = Parameters.GetInt("device_id", 0);
    // An identifier below 1 names no device to check rights on, so the connection's general level
    // decides. With device_id=0 a user of sufficient level goes on to BuildCommand and gets 400,
    // while others are asked to authenticate.
    const bool bAllowed = iDeviceID >= 1
                              ? m_Manager.IsDeviceAccessAllowed(iDeviceID, pContext, edalActive)
                              : IsAccessLevelAtLeast(m_Manager.GetContextAccessLevel(pContext), edalActive);
    if (!bAllowed)
    {
        return m_Manager.RequestContextAuthentication(pContext);
    }
    SCaptureDeviceCommand Command;
    const ECommandCheck eCheck = BuildCommand(eEndpoint, Parameters, Command);
    if (eCheck == eccBadRequest)
    {
        return pHttp->SendHttpTextResponse(400, "Bad Request");
    }
    if (eCheck == eccStopRecording)
    {
        // For a stop, m_iIndex carries the recording's identifier, not a camera or port number as
        // in the other commands.
        Command.m_iIndex = FindRecording(Command);
        // Makes stopping repeatable: a second stop for the same channels finds nothing running and
        // still succeeds.
        if (Command.m_iIndex < 0)
        {
            return pHttp->SendHttpTextResponse(200, "OK");
        }
    }
    // The 200 that follows does not depend on the outcome of the sending, so it tells the client
    // that the request was accepted, not that the device carried it out.
    m_Manager.SendCommandToDevice(Command, pContext, true);
    return pHttp->SendHttpTextResponse(200, "OK");
}

} // namespace tvx
