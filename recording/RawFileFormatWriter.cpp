/*
 * Feeds payloads to the base writer, re-arming the start time capture whenever a file closes.
 */
#include "recording/RawFileFormatWriter.h"

namespace tvx
{

int CRawFileFormatWriter::Write(const void* pData, int iSize)
{
    if (iSize < 0 || !IsOpen())
    {
        return 0;
    }
    if (m_bFirstWritePending)
    {
        m_bFirstWritePending = false;
        // Set before WriteIndexedElement so the first record already counts from this file's
        // start.
        m_uiStartTime = m_uiCurrentTime;
    }
    const int32_t iWritten =
        WriteIndexedElement(pData, iSize, m_iCurrentType, m_iCurrentFlags, m_uiCurrentTime);
    ++m_iElementsWritten;
    return iWritten;
}

void CRawFileFormatWriter::CloseFile()
{
    CFileFormatStreamWriter::CloseFile();
    m_bFirstWritePending = true;
}

} // namespace tvx
