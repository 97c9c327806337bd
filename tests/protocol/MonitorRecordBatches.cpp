/*
 * Builds batches of sample records for tests that send records and check what a receiver got. Each
 * batch keeps the records to send beside the values they should read back as; Add computes the
 * latter by writing a record to XML text and reading that text again. Three builders vary one
 * record over a range of type numbers, and the remaining batches hold a single record. A user
 * takes a record by index through Record, passes the message that arrived to Check under the same
 * index, and compares the trailing bytes with Attachments.
 */
#include "tests/protocol/MonitorRecordBatches.h"

#include <string>

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "tests/records/RecordTestSupport.h"

namespace tvx::test
{

namespace TVX_FILE_LOCAL
{

// Records of one class: what arrives must equal what the record's own text reads back as, with the
// announced payload size kept and the payload pointer left for the receiver to attach.
template <typename T>
class CValueBatch : public CRecordBatch
{
public:
    // Both pointers are stored, not the text behind them, so the strings must outlive the batch;
    // the callers pass literals.
    CValueBatch(const wchar_t* wszElement, const char* szHandler)
        : m_wszElement(wszElement)
        , m_szHandler(szHandler)
    {
    }

    // pPayload only adds to the bytes expected behind the messages; the record's own data pointer
    // and size must already be set.
    void Add(const T& Record, const std::string* pPayload = nullptr)
    {
        m_Sent.push_back(Record);
        if (pPayload != nullptr)
            m_Attachments += *pPayload;
        XmlDocument Document;
        T Copy = Record;
        Copy.ToXML(Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI));
        std::string sText;
        Document.ToUtf8Text(sText);
        // Reading into a fresh T lets only what the XML carries into the expected value, so a
        // field that the record does not write for its type is not demanded of the receiver.
        T Expected;
        ReadRecordMessage(sText, m_wszElement, Expected);
        m_Expected.push_back(Expected);
    }

    size_t Count() const override { return m_Sent.size(); }
    // Refers into m_Sent, so a later Add can invalidate it.
    IXMLAble& Record(size_t uiIndex) override { return m_Sent[uiIndex]; }
    const char* Handler() const override { return m_szHandler; }
    // Gives an empty string for a match and a description of the mismatch otherwise. uiIndex must
    // be below Count().
    std::string Check(size_t uiIndex, const std::string& sMessage) const override
    {
        T Read;
        if (!ReadRecordMessage(sMessage, m_wszElement, Read))
            return "no record in " + sMessage;
        return Read == m_Expected[uiIndex] ? ""
                                           : "record " + std::to_string(uiIndex) + " differs: " + sMessage;
    }
    std::string Attachments() const override { return m_Attachments; }

private:
    const wchar_t* m_wszElement;
    const char* m_szHandler;
    // Add appends to both lists, so an index means the same record in each.
    std::vector<T> m_Sent;
    std::vector<T> m_Expected;
    // The payloads joined in the order of the Add calls, with nothing between them: ten monitor
    // messages with 16 bytes each give 160.
    std::string m_Attachments;
};

// The length is given because the first byte is zero, at which a plain C string would end: 2
// bytes, 13 characters of markup and 1 more byte make 16.
const std::string PAYLOAD("\x00\x01<tvx:Fences/>\xff", 16);

// Points a message at the payload when it is to carry one; gives what the batch then expects behind it.
template <typename TMessage>
const std::string* CarryPayload(TMessage& Message, bool bPayload)
{
    if (!bPayload)
        return nullptr;
    // The message only points at PAYLOAD, which has static lifetime, so copies of the message keep
    // a valid pointer.
    Message.m_pData = reinterpret_cast<const uint8_t*>(PAYLOAD.data());
    Message.m_iDataSize = static_cast<int32_t>(PAYLOAD.size());
    return &PAYLOAD;
}

std::unique_ptr<CRecordBatch> MakeEventBatch()
{
    auto pBatch = std::make_unique<CValueBatch<SCaptureDeviceEvent>>(L"tvx:CaptureDeviceEvent",
                                                                     "HandleCaptureDeviceEvent");
    for (int iType = 1; iType <= 85; ++iType)
    {
        SCaptureDeviceEvent Event;
        Event.m_eetType = static_cast<EEventType>(iType);
        Event.m_iDeviceID = 4711;
        Event.m_iIndex = 2;
        // This value needs more than 32 bits, so truncation would show. 0.5 is exact in binary and
        // can compare equal after passing through text, and the name mixes characters that XML
        // must escape with a non-ASCII one.
        Event.m_llValue = -5000000000LL;
        Event.m_dRealValue = 0.5;
        Event.m_wsName = L"Zone <\u00e9> & \"x\"";
        Event.m_wsComment = L"c";
        pBatch->Add(Event);
    }
    return pBatch;
}

std::unique_ptr<CRecordBatch> MakeMonitorMessageBatch()
{
    auto pBatch =
        std::make_unique<CValueBatch<SMonitorMessage>>(L"tvx:MonitorCommand", "HandleMonitorMessage");
    for (int iType = 0; iType < 40; ++iType)
    {
        SMonitorMessage Message;
        Message.m_emmtType = static_cast<EMonitorMessageType>(iType);
        Message.m_iDeviceID = 4711;
        Message.m_wsMonitorsChain = L"3,2";
        Message.m_wsName = L"Door";
        Message.m_wsText = L"Hello\n<world>";
        Message.m_wsValueText = L"auto";
        Message.m_iIndex = 1;
        Message.m_iValue = -1;
        Message.m_llSize = 1LL << 40;
        Message.m_llNTPTime = 133000000000000000LL;
        Message.m_emtMediaType = emtVideo;
        Message.m_esfsFunctionalState = esfsFull;
        SMediaFileEntry File;
        File.m_emftMediaFileType = emftMixedFile;
        File.m_wsName = L"a.mp4";
        File.m_iVideoChannel = 0;
        Message.m_MediaFiles = {File};
        Message.m_RouteStatistics = {{"10.0.0.1", 5}};
        // The types that announce a payload carry one; the packet type announces it as "tvx:Size".
        const bool bPayload = iType == 5 || iType == 6 || iType == 7 || iType == 9 || iType == 13 ||
                              iType == 16 || iType == 29 || iType == 35 || iType == 38 || iType == 39;
        // The argument is evaluated before Add runs, and Add takes Message by reference, so the
        // copy it stores already has the pointer and size.
        pBatch->Add(Message, CarryPayload(Message, bPayload));
    }
    return pBatch;
}

std::unique_ptr<CRecordBatch> MakeMaintenanceBatch()
{
    auto pBatch = std::make_unique<CValueBatch<SMaintenanceMessage>>(L"tvx:MaintenanceMessage",
                                                                     "HandleMaintenanceXMLMessage");
    for (int iType = 1; iType <= 27; ++iType)
    {
        SMaintenanceMessage Message;
        Message.m_emntType = static_cast<EMaintenanceMessageType>(iType);
        Message.m_iDeviceID = 4711;
        Message.m_wsAddress = L"server.example";
        Message.m_wsName = L"operator";
        Message.m_wsError = L"<failed>";
        Message.m_eplPlatform = eplLinuxX86;
        Message.m_NetworkAppAddresses = {{L"10.0.0.2", 12654}};
        Message.m_DeviceFeatures = {edfPlayback};
        Message.m_Recordings.m_Recordings = {SRecordingEntry{7, 4711, 0, 1, true}};
        // Three types carry the 16 bytes, so this batch's Attachments is 48 bytes long.
        const bool bPayload = iType == 8 || iType == 20 || iType == 22;
        pBatch->Add(Message, CarryPayload(Message, bPayload));
    }
    return pBatch;
}

} // namespace TVX_FILE_LOCAL

std::vector<std::unique_ptr<CRecordBatch>> MakeMonitorRecordBatches()
{
    using namespace TVX_FILE_LOCAL;
    // Seven batches in all: 85 events, 40 monitor messages, 27 maintenance messages and four
    // batches of one record, 156 records together.
    std::vector<std::unique_ptr<CRecordBatch>> Batches;
    Batches.push_back(MakeEventBatch());
    Batches.push_back(MakeMonitorMessageBatch());
    Batches.push_back(MakeMaintenanceBatch());

    auto pConfigs = std::make_unique<CValueBatch<CCaptureDeviceConfiguration>>(
        L"tvx:CaptureDeviceConfig", "HandleCaptureDeviceConfigMessage");
    CCaptureDeviceConfiguration Config;
    Config.m_iDeviceID = 4711;
    Config.m_wsDeviceModel = L"CU-200";
    Config.m_VideoCodecs = {7, 10};
    Config.m_ImageSizes = {{L"HD", 1280, 720, 30}};
    Config.m_PtzProtocols = {L"Pelco-D"};
    pConfigs->Add(Config);
    // The move leaves pConfigs null, so Add has to come first; the same holds for the batches
    // below.
    Batches.push_back(std::move(pConfigs));

    auto pRules = std::make_unique<CValueBatch<CCaptureDeviceRules>>(L"tvx:CaptureDeviceRules",
                                                                     "HandleCaptureDeviceRulesMessage");
    CCaptureDeviceRules Rules;
    Rules.m_iDeviceID = 4711;
    Rules.m_MediaOutputStreams = {
        SMediaOutputStream{true, L"out", L"rtmp://127.0.0.1/live", L"u", L"p", 0, 1, etpTCP}};
    Rules.m_TemperatureLimits = {{etlpMaximum, L"CPU", 0, 80}};
    pRules->Add(Rules);
    Batches.push_back(std::move(pRules));

    auto pExtensions = std::make_unique<CValueBatch<CCaptureDeviceStatusExtension>>(
        L"tvx:CaptureDeviceStatusExtension", "HandleCaptureDeviceStatusExtensionMessage");
    CCaptureDeviceStatusExtension Extension;
    Extension.m_iDeviceID = 4711;
    Extension.m_Temperatures = {{L"CPU", 61, 0}};
    // Has to precede Add, which copies the record at once; a later change would not reach the
    // batch.
    Extension.SetTimestampSync(1, 2);
    pExtensions->Add(Extension);
    Batches.push_back(std::move(pExtensions));

    auto pIdentifications = std::make_unique<CValueBatch<CMonitorIdentification>>(
        L"tvx:MonitorIdentification", "HandleMonitorIdentificationMessage");
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"operator";
    Identification.m_wsPassword = L"pw";
    pIdentifications->Add(Identification);
    Batches.push_back(std::move(pIdentifications));
    return Batches;
}

} // namespace tvx::test
