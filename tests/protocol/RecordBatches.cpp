/*
 * Builds the records that the context tests send and checks what came back. A batch fills its
 * vectors once, in its constructor; after that a test sends the records in index order and passes
 * each received text to Check under the same index. Check reads the text into a fresh record
 * through ReadFromMessage and compares the two with the record's own equality. Record returns a
 * reference into the batch, so the batch has to outlive the sending.
 */
#include "tests/protocol/RecordBatches.h"

#include <vector>

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/records/RecordSamples.h"

namespace tvx::test
{

// Record stays untouched when false is returned. True says that the element was found, not that
// its content is right; the comparison in Check settles that.
bool ReadFromMessage(const std::string& sMessage, const wchar_t* wszElement, IXMLAble& Record)
{
    XmlDocument Document;
    const XmlElement Child =
        Document.LoadFromText(sMessage.data(), sMessage.size()).FindChildByName(wszElement);
    if (!Child.IsValid())
        return false;
    Record.FromXML(Child);
    return true;
}

namespace TVX_FILE_LOCAL
{

class CCommandBatch : public CRecordBatch
{
public:
    CCommandBatch()
    {
        // The lengths are given because the bytes include zeros: without them the first payload
        // would end up empty. The strings are static since the commands in m_Sent keep bare
        // pointers to their bytes.
        static const std::string Payloads[] = {std::string("\x00\x01\x02\x03", 4),
                                               std::string("\xff\xfe\x00\x7f", 4),
                                               std::string("\x10\x00\x20", 3)};
        size_t uiPayload = 0;
        for (int iType = 1; iType < 115; ++iType)
        {
            const std::vector<std::string> Items = TypeItems(iType);
            SCaptureDeviceCommand Command = MakeFullCommand(iType);
            SCaptureDeviceCommand Expected = MakeExpectedCommand(iType, Items);
            bool bCarriesPayload = false;
            // A type carries a payload exactly when its list of items names DataSize.
            for (const std::string& sItem : Items)
                bCarriesPayload = bCarriesPayload || sItem == "DataSize";
            // Clears whatever data the sample came with, so that a type without the item sends no
            // payload.
            Command.m_pData = nullptr;
            Command.m_iDataSize = 0;
            if (bCarriesPayload)
            {
                // The payloads take turns with 4, 4 and 3 bytes; three carrying commands give the
                // 11 bytes that the test expects.
                const std::string& Payload = Payloads[uiPayload++ % 3];
                Command.m_pData = reinterpret_cast<const uint8_t*>(Payload.data());
                Command.m_iDataSize = static_cast<int32_t>(Payload.size());
                // The size is read back from the text, while the bytes travel apart from it and
                // are compared through Attachments.
                Expected.m_iDataSize = Command.m_iDataSize;
                m_Attachments += Payload;
            }
            m_Sent.push_back(Command);
            m_Expected.push_back(Expected);
        }
    }
    size_t Count() const override { return m_Sent.size(); }
    IXMLAble& Record(size_t uiIndex) override { return m_Sent[uiIndex]; }
    const char* Handler() const override { return "HandleCaptureDeviceCommandMessage"; }
    std::string Check(size_t uiIndex, const std::string& sMessage) const override
    {
        SCaptureDeviceCommand Read;
        if (!ReadFromMessage(sMessage, L"tvx:CaptureDeviceCommand", Read))
            return "no command in " + sMessage;
        if (Read == m_Expected[uiIndex])
            return "";
        return "command type " + std::to_string(m_Expected[uiIndex].m_ectType) + " differs: " + sMessage;
    }
    std::string Attachments() const override { return m_Attachments; }

private:
    std::vector<SCaptureDeviceCommand> m_Sent;
    std::vector<SCaptureDeviceCommand> m_Expected;
    std::string m_Attachments;
};

class CStatusBatch : public CRecordBatch
{
public:
    CStatusBatch()
    {
        m_Sent.push_back(MakeFullStatus());
        CCaptureDeviceStatus Sparse;
        Sparse.m_iDeviceID = 9;
        Sparse.m_VideoChannels = {MakeVideoChannel(5, true)};
        Sparse.m_OutputPorts = {{7, L"Only"}};
        m_Sent.push_back(Sparse);
        CCaptureDeviceStatus Wide = MakeFullStatus();
        Wide.m_iDeviceID = 4712;
        // Adds sixteen entries to those of the full status; channels 0, 3, 6, 9, 12 and 15 get
        // true.
        for (int i = 0; i < 16; ++i)
        {
            Wide.m_VideoChannels.push_back(MakeVideoChannel(i, i % 3 == 0));
            Wide.m_AudioChannels.push_back(MakeAudioChannel(i));
            Wide.m_InputPorts.push_back({i, L"In " + std::to_wstring(i)});
        }
        m_Sent.push_back(Wide);
    }
    size_t Count() const override { return m_Sent.size(); }
    IXMLAble& Record(size_t uiIndex) override { return m_Sent[uiIndex]; }
    const char* Handler() const override { return "HandleCaptureDeviceStatusMessage"; }
    std::string Check(size_t uiIndex, const std::string& sMessage) const override
    {
        CCaptureDeviceStatus Read;
        if (!ReadFromMessage(sMessage, L"tvx:CaptureDeviceStatus", Read))
            return "no status in " + sMessage;
        if (Read == m_Sent[uiIndex])
            return "";
        return "status of device " + std::to_string(m_Sent[uiIndex].m_iDeviceID) + " differs: " + sMessage;
    }
    std::string Attachments() const override { return ""; }

private:
    std::vector<CCaptureDeviceStatus> m_Sent;
};

} // namespace TVX_FILE_LOCAL

std::unique_ptr<CRecordBatch> MakeCommandBatch()
{
    return std::make_unique<TVX_FILE_LOCAL::CCommandBatch>();
}

std::unique_ptr<CRecordBatch> MakeStatusBatch()
{
    return std::make_unique<TVX_FILE_LOCAL::CStatusBatch>();
}

} // namespace tvx::test
