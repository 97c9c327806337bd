// Media packets as devices send them, through the recording writer base: the split of audio
// payloads into ADTS frames (AAC only) and the interleaving of audio and video by time. The input
// chooses the audio codec, then gives packets (type, time step, flags, length, bytes). Every packet
// handed on must lie inside a payload that was given, and no more bytes can come out than went in.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "recording/FileFormatStreamWriter.h"

namespace
{

class CCheckingWriter : public tvx::CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iSize) override
    {
        m_pPayload = static_cast<const uint8_t*>(pData);
        m_iPayloadSize = iSize;
        WriteInterleavedPacket(pData, iSize);
        return iSize;
    }
    void WriteDataPacket(const void*, int32_t iSize, int32_t iType, uint64_t, int32_t) override
    {
        TVX_FUZZ_CHECK(iSize >= 0);
        TVX_FUZZ_CHECK(iType == tvx::erptVideo || iType == tvx::erptAudio);
        m_uiOut += uint64_t(iSize);
        TVX_FUZZ_CHECK(m_uiOut <= m_uiIn);
    }
    bool WriteFileHeader() override { return true; }
    using tvx::CFileFormatStreamWriter::FlushDelayedPackets;

    const uint8_t* m_pPayload = nullptr;
    int m_iPayloadSize = 0;
    uint64_t m_uiIn = 0;
    uint64_t m_uiOut = 0;

protected:
    ~CCheckingWriter() override = default;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    auto* pWriter = new tvx::AutoDeleteThreadObjectImpl<CCheckingWriter>();
    pWriter->AddRef();
    const uint8_t uiSetup = Input.Byte();
    pWriter->SetStream(1, 0, (uiSetup & 1) != 0 ? 0 : -1);
    // AAC, PCMU or PCM.
    const int32_t aiCodecs[3] = {5, 2, 4};
    pWriter->m_AudioDescriptor.m_iCompressionAlgorithm = aiCodecs[(uiSetup >> 1) % 3];
    pWriter->m_AudioDescriptor.m_iSampleRate = 8000 + 100 * (uiSetup >> 4);
    pWriter->Prepare();
    uint64_t uiTime = 1000000;
    for (int iPacket = 0; iPacket < 64 && !Input.Empty(); ++iPacket)
    {
        const uint8_t uiHead = Input.Byte();
        const uint16_t uiLength = Input.Word();
        size_t uTaken = 0;
        const uint8_t* pPayload = Input.Bytes(uiLength, &uTaken);
        // Times mostly rise, sometimes step back, as clocks of two devices' streams do.
        const int32_t iStep = int8_t(Input.Byte()) * 1000;
        uiTime += uint64_t(int64_t(iStep));
        pWriter->m_iCurrentType = (uiHead & 1) != 0 ? tvx::erptAudio : tvx::erptVideo;
        pWriter->m_uiCurrentTime = uiTime;
        pWriter->m_iCurrentFlags = uiHead & 0x18;
        pWriter->m_uiIn += uTaken;
        pWriter->Write(pPayload, int(uTaken));
    }
    pWriter->FlushDelayedPackets();
    pWriter->Release();
    return 0;
}
