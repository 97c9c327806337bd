// CRawFileFormatWriter: stores a stream exactly as it arrives: every frame or audio payload is
// appended to the media file without framing, and the frame index is the only record of where each
// element starts, how long it is, when it was taken and what it is.
//
// Contract: see CFileFormatStreamWriter. The first write of each file takes the file's start time;
// every write adds one index record (offset of its first byte, size, time since the start) once
// its bytes are in the file. The end record at close carries the file length.
//
// Threads: one thread at a time, as the base.
#pragma once

#include "recording/FileFormatStreamWriter.h"

namespace tvx
{

class CRawFileFormatWriter : public CFileFormatStreamWriter
{
public:
    // The bytes written to the media file (the index record is not counted).
    int Write(const void* pData, int iSize) override;
    bool WriteFileHeader() override { return true; }
    void CloseFile() override;

protected:
    ~CRawFileFormatWriter() override = default;

    bool m_bFirstWritePending = true;
};

} // namespace tvx
