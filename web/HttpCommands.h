// CHttpCommands: the web endpoints that command a device: camera move and zoom ("/commands/ptz"),
// output port value ("/command/setportvalue"), text message ("/command/sms") and recording start
// and stop ("/command/record"). Each turns the request's parameters into one device command and
// answers 200 "OK" or 400 "Bad Request" as plain text.
//
// Contract: the access check comes first: a user without the active level (6) on the device gets
// the delayed 401 before any parameter is looked at, so a stranger learns nothing from parameter
// errors (a request without a usable device identifier needs the level by the connection's own
// default level); only then are bad parameters answered 400. Integers are read saturating ("#"
// hexadecimal included). Stop with nothing recording answers 200 and sends nothing. BuildCommand
// makes the command of a request from plain values, for the senders and the tests.
//
// Threads: the polling thread serving the conversation; no state of its own.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CURLParametersMap;
struct SCaptureDeviceCommand;

class CHttpCommands
{
public:
    enum ECommandEndpoint : int32_t
    {
        ecePtz = 0,
        eceSetPortValue = 1,
        eceSms = 2,
        eceRecord = 3,
    };
    // The outcome of reading a request.
    enum ECommandCheck : int32_t
    {
        eccSend = 0,
        eccBadRequest = 1,
        // A record stop: the caller looks up the recording and sends only when one runs.
        eccStopRecording = 2,
    };

    explicit CHttpCommands(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }

    bool HandleCommand(CMessagingConnectionContext* pContext, ECommandEndpoint eEndpoint,
                       const CURLParametersMap& Parameters);

    static ECommandCheck BuildCommand(ECommandEndpoint eEndpoint, const CURLParametersMap& Parameters,
                                      SCaptureDeviceCommand& Command);

private:
    // The identifier of the manual recording of the device and channels that runs where the
    // command's machine role says, or -1.
    int32_t FindRecording(const SCaptureDeviceCommand& Command);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
