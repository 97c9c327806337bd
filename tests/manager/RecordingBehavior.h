// CRecordingBehavior: a monitor behaviour for the tests that keeps, for every operation that the
// engine's broadcasts and the base's message dispatch reach, one line naming the operation and its
// arguments. It leaves the base its own operations (GetIdentification, SetHandlerIndex,
// HandleMonitorMessage, HandleErrorMessage, HandleDevicePacketForMonitor), so that what the base
// does with them shows in the lines. A counter the test gives learns of the behaviour's end.
//
// Threads: the lines are guarded; any thread may call.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/Utf8.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MonitorMessage.h"
#include "records/RecordingsList.h"

namespace tvx::test
{

// Each override turns its arguments into text and passes it to Add. A line starts with the
// method's own name and a space, followed by the arguments with single spaces between them.
// LinesButRoutingStatistics depends on that form, so a new override should keep to it.
class CRecordingBehavior : public CMonitorBehaviorBase
{
public:
    // The counter is optional and not owned. It has to outlive the behaviour, since the destructor
    // writes to it.
    explicit CRecordingBehavior(std::atomic<int>* piDestroyed = nullptr)
        : m_piDestroyed(piDestroyed)
    {
    }
    // Lets a test see that the behaviour was really destroyed and how often. The counter is atomic
    // because the last reference may be dropped on a thread other than the test's.
    ~CRecordingBehavior() override
    {
        if (m_piDestroyed != nullptr)
            ++*m_piDestroyed;
    }

    // Returns a copy made under the lock, so the caller can compare or walk through it while other
    // threads keep adding lines.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Lines;
    }
    // The lines but those of the routing statistics: the manager's once-a-second job hands them to
    // every handler for each device on a conversation it accepted, whatever a test does meanwhile.
    std::vector<std::string> LinesButRoutingStatistics()
    {
        // Works on the copy that Lines returns, so the lock is not held while filtering.
        std::vector<std::string> Kept;
        for (const std::string& Line : Lines())
            if (Line.rfind("HandleDeviceRoutingStatistics ", 0) != 0)
                Kept.push_back(Line);
        return Kept;
    }
    // Empties the list so that a test can look at one step by itself. A thread still at work may
    // add a line right after this returns.
    void ClearLines()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Lines.clear();
    }

    // Of a whole record only the device number is kept, here and in the similar overrides below. A
    // test learns that the record arrived and for which device, not what else it contained.
    void HandleDeviceInformation(const CCaptureDeviceConfiguration& C) override
    {
        Add("HandleDeviceInformation " + std::to_string(C.m_iDeviceID));
    }
    void AcceptDeviceStatus(const CCaptureDeviceStatus& S) override
    {
        Add("AcceptDeviceStatus " + std::to_string(S.m_iDeviceID));
    }
    void AcceptDeviceRules(const CCaptureDeviceRules& R) override
    {
        Add("AcceptDeviceRules " + std::to_string(R.m_iDeviceID));
    }
    void AcceptDeviceStatusExtension(const CCaptureDeviceStatusExtension& E) override
    {
        Add("AcceptDeviceStatusExtension " + std::to_string(E.m_iDeviceID));
    }
    // The sequence number is kept beside the device, so a test can check the order of packets and
    // spot lost or repeated ones.
    void HandleMediaPacket(const SMediaPacketDescriptor& P) override
    {
        Add("HandleMediaPacket " + std::to_string(P.m_uiDeviceId) + " " +
            std::to_string(P.m_uiSequenceNumber));
    }
    // The packet may be null; Type writes "null" then. The packet's type is noted and its pointer
    // is not kept.
    void HandlePlaybackPacket(SBinaryPacketFields* p) override { Add("HandlePlaybackPacket " + Type(p)); }
    void HandleLocationUpdate(const SLocationInfo& L) override
    {
        Add("HandleLocationUpdate " + std::to_string(L.m_uiDeviceId));
    }
    void HandleDeviceEvent(const SCaptureDeviceEvent& E) override
    {
        Add("HandleDeviceEvent " + std::to_string(E.m_iDeviceID));
    }
    // std::to_string has no overload for characters, so even a byte-sized quality is written as
    // digits: 65 gives "65" and not "A".
    void HandleSignalQuality(const SSignalQualityInfo& Q) override
    {
        Add("HandleSignalQuality " + std::to_string(Q.m_iDeviceID) + " " +
            std::to_string(Q.m_bySignalQuality));
    }
    void HandleGPSSatellitesCount(int32_t iDevice, int32_t iCount) override
    {
        Add("HandleGPSSatellitesCount " + std::to_string(iDevice) + " " + std::to_string(iCount));
    }
    void HandleBatteryStatus(const SBatteryStatus& B) override
    {
        Add("HandleBatteryStatus " + std::to_string(B.m_uiDeviceId));
    }
    // The context number comes first, then how many recordings the list has; an empty list gives
    // 0. The local variant below has no context and writes the count alone.
    void HandleRemoteRecordingStatus(int32_t iContext, const SRecordingsList& R) override
    {
        Add("HandleRemoteRecordingStatus " + std::to_string(iContext) + " " +
            std::to_string(R.m_Recordings.size()));
    }
    void HandleLocalRecordingStatus(const SRecordingsList& R) override
    {
        Add("HandleLocalRecordingStatus " + std::to_string(R.m_Recordings.size()));
    }
    void HandleDevicePacketType31(int32_t iDevice, int32_t iValue) override
    {
        Add("HandleDevicePacketType31 " + std::to_string(iDevice) + " " + std::to_string(iValue));
    }
    void HandlePlaybackLocation(SBinaryPacketFields* p) override { Add("HandlePlaybackLocation " + Type(p)); }
    void HandleDevicePacketType36(const SDevicePacketType36Info& I) override
    {
        Add("HandleDevicePacketType36 " + std::to_string(I.m_uiDeviceId));
    }
    void HandleDeviceAccessLevel(int32_t iDevice, int32_t iLevel) override
    {
        Add("HandleDeviceAccessLevel " + std::to_string(iDevice) + " " + std::to_string(iLevel));
    }
    void HandleDevicePacketType43(int32_t iDevice) override
    {
        Add("HandleDevicePacketType43 " + std::to_string(iDevice));
    }
    void HandleDevicePacketType51(const SDevicePacketType51Info& I) override
    {
        Add("HandleDevicePacketType51 " + std::to_string(I.m_uiDeviceId));
    }
    // Wide text is converted to UTF-8, because the lines are narrow strings.
    void HandleDownloadInfo(int32_t iDevice, const std::wstring& wsAddress) override
    {
        Add("HandleDownloadInfo " + std::to_string(iDevice) + " " + WideToUtf8(wsAddress));
    }
    void HandleDeviceDisconnection(int32_t iDevice) override
    {
        Add("HandleDeviceDisconnection " + std::to_string(iDevice));
    }
    // The text stands last and is not escaped, so blanks in it cannot be confused with a following
    // argument.
    void HandleTextMessage(int32_t iDevice, const std::wstring& wsText) override
    {
        Add("HandleTextMessage " + std::to_string(iDevice) + " " + WideToUtf8(wsText));
    }
    void HandleMediaFilesList(const SMonitorMessage& M) override { Add("HandleMediaFilesList", M); }
    void HandleNodeConnection(const SMonitorMessage& M) override { Add("HandleNodeConnection", M); }
    void HandleNodeDisconnection(const SMonitorMessage& M) override { Add("HandleNodeDisconnection", M); }
    void HandlePlaybackInitialization(const SMonitorMessage& M) override
    {
        Add("HandlePlaybackInitialization", M);
    }
    // The bytes are copied into the line before this returns, so the caller may reuse its buffer.
    void HandleDiagnosticInformation(int32_t iDevice, int32_t iIndex, const uint8_t* p, int32_t n) override
    {
        Add("HandleDiagnosticInformation " + std::to_string(iDevice) + " " + std::to_string(iIndex) + " " +
            Bytes(p, n));
    }
    void HandleWebContent(int32_t iToken, const uint8_t* p, int32_t n) override
    {
        Add("HandleWebContent " + std::to_string(iToken) + " " + Bytes(p, n));
    }
    // Writes the device, name, new value and default in that order. For device 7, name "door",
    // value 1 and default 0 the line is "HandleDeviceInputsChange 7 door 1 0".
    void HandleDeviceInputsChange(int32_t iDevice, const std::wstring& wsName, int32_t iValue,
                                  int32_t iDefault) override
    {
        Add("HandleDeviceInputsChange " + std::to_string(iDevice) + " " + WideToUtf8(wsName) + " " +
            std::to_string(iValue) + " " + std::to_string(iDefault));
    }
    void HandleDeviceInputsState(int32_t iDevice, const std::wstring& wsName) override
    {
        Add("HandleDeviceInputsState " + std::to_string(iDevice) + " " + WideToUtf8(wsName));
    }
    // Written as a word, so that it cannot be mistaken for a number in the line.
    void HandleCallResponse(int32_t iDevice, bool bEnable) override
    {
        Add("HandleCallResponse " + std::to_string(iDevice) + " " + (bEnable ? "true" : "false"));
    }
    void HandleNewMediaSection(const SMonitorMessage& M) override { Add("HandleNewMediaSection", M); }
    void HandleMediaSectionNotFound(const SMonitorMessage& M) override
    {
        Add("HandleMediaSectionNotFound", M);
    }
    void HandleAbstractPlaybackNotFound(const SMonitorMessage& M) override
    {
        Add("HandleAbstractPlaybackNotFound", M);
    }
    void HandleDeviceGeofence(int32_t iDevice, const SGeofenceList& Fences) override
    {
        // The count comes before the names, so an empty list still shows, as 0. Two fences "A" and
        // "B" on device 5 give "HandleDeviceGeofence 5 2 A B". The line is finished before it is
        // added, so calls from other threads cannot split it.
        std::string Line =
            "HandleDeviceGeofence " + std::to_string(iDevice) + " " + std::to_string(Fences.m_Fences.size());
        for (const SGeofence& Fence : Fences.m_Fences)
            Line += " " + WideToUtf8(Fence.m_wsName);
        Add(Line);
    }
    void HandleDeviceStorageConditions(const SMonitorMessage& M) override
    {
        Add("HandleDeviceStorageConditions", M);
    }
    // The source of the lines that LinesButRoutingStatistics leaves out. The operation's name
    // stands in both places and has to be changed in both.
    void HandleDeviceRoutingStatistics(const SMonitorMessage& M) override
    {
        Add("HandleDeviceRoutingStatistics", M);
    }
    void HandleClientMessage(const SMonitorMessage& M) override { Add("HandleClientMessage", M); }
    void HandleDevicePacketType66(SBinaryPacketFields* p) override
    {
        Add("HandleDevicePacketType66 " + Type(p));
    }
    void HandleChannelRatesPacket(SBinaryPacketFields* p) override
    {
        Add("HandleChannelRatesPacket " + Type(p));
    }
    void HandleSelfImageUpdate(const SMonitorMessage& M) override { Add("HandleSelfImageUpdate", M); }
    void HandleControlMessage(const SMonitorMessage& M) override { Add("HandleControlMessage", M); }

private:
    // Every line ends up here, and the lock is held just for the append; the text is built before.
    // It must not be called with m_Mutex held, as the mutex is not recursive.
    void Add(const std::string& Line)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Lines.push_back(Line);
    }
    // The common form for operations that take a whole monitor message: name, type as a number,
    // device. A message of type 20 for device 5 gives "HandleClientMessage 20 5". The rest of the
    // message is not recorded.
    void Add(const char* szOperation, const SMonitorMessage& Message)
    {
        Add(std::string(szOperation) + " " + std::to_string(static_cast<int>(Message.m_emmtType)) + " " +
            std::to_string(Message.m_iDeviceID));
    }
    // The type is cast to its number because an enumeration class has no text of its own. Null is
    // written out, so a call without a packet can be told from one of type 0.
    static std::string Type(SBinaryPacketFields* p)
    {
        return p == nullptr ? "null" : std::to_string(static_cast<uint32_t>(p->m_bptPacketType));
    }
    // The length in brackets comes first, then the bytes as they are: three bytes "abc" give
    // "[3]abc". Building the string with its length keeps zero bytes inside the data.
    static std::string Bytes(const uint8_t* p, int32_t n)
    {
        // A length of zero or less is handled before the pointer is touched, so null is fine here.
        // A negative length also reads "[0]" and is not converted into a huge size.
        if (n <= 0)
            return "[0]";
        return "[" + std::to_string(n) + "]" +
               std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }

    // Belongs to the test; null when it does not count destructions.
    std::atomic<int>* m_piDestroyed;
    // Guards m_Lines and nothing else. The counter pointer is set once in the constructor and
    // needs no lock.
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

using CRecordingBehaviorObject = AutoDeleteThreadObjectImpl<CRecordingBehavior>;

} // namespace tvx::test
