#include "recording/WAVFileFormatWriter.h"

#include "foundation/Logger.h"
#include "foundation/TextUtilities.h"

namespace tvx
{

bool CWAVFileFormatWriter::WriteFileHeader()
{
    const uint8_t abZeros[WAVE_HEADER_SIZE] = {};
    return WriteMediaFile(abZeros, int32_t(WAVE_HEADER_SIZE)) == int32_t(WAVE_HEADER_SIZE);
}

void CWAVFileFormatWriter::CloseFile()
{
    if (IsOpen())
    {
        const uint64_t uiEnd = GetPosition();
        uint64_t uiDataSize = uiEnd > WAVE_HEADER_SIZE ? uiEnd - WAVE_HEADER_SIZE : 0;
        // A RIFF size field cannot describe more; players read such a file to its end.
        if (uiDataSize > 0xFFFFFFFFull - 36)
        {
            uiDataSize = 0xFFFFFFFFull - 36;
        }
        uint8_t abHeader[WAVE_HEADER_SIZE];
        if (BuildWaveHeader(abHeader, m_AudioDescriptor.m_iNumberOfChannels,
                            m_AudioDescriptor.m_iChannelSampleSize, m_AudioDescriptor.m_iSampleRate,
                            uint32_t(uiDataSize)))
        {
            if (SetPosition(0))
            {
                WriteMediaFile(abHeader, int32_t(WAVE_HEADER_SIZE));
            }
        }
        else
        {
            LogText(GetProcessLogger(), ellError, "WAV header fields out of range; the header stays empty");
        }
        // The end record marks the end of the data, where an index reader needs it.
        SetPosition(uiEnd);
    }
    CRawFileFormatWriter::CloseFile();
}

} // namespace tvx
