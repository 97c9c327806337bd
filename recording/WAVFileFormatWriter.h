// CWAVFileFormatWriter: uncompressed audio in a RIFF/WAVE file: a 44-byte header reserved at the
// start and filled in at close from the audio descriptor (channels, bytes per sample, sample rate)
// and the data size, then the PCM payloads as they arrive, indexed as the Raw writer indexes them.
//
// Contract: see CFileFormatStreamWriter and CRawFileFormatWriter. The header rewrite keeps the XOR
// rule (the key is re-aligned to offset 0); the end record carries the end of the data, not the
// position after the rewritten header. A file closed before any payload has data size 0.
//
// Threads: one thread at a time, as the base.
#pragma once

#include "recording/RawFileFormatWriter.h"

namespace tvx
{

class CWAVFileFormatWriter : public CRawFileFormatWriter
{
public:
    bool WriteFileHeader() override;
    void CloseFile() override;

protected:
    ~CWAVFileFormatWriter() override = default;
};

} // namespace tvx
