// The file sound device. Output appends the PCM it plays to a file (created afresh at Open).
// Input reads a PCM WAV file whose format must match the stream's, and gives silence after its
// end. Paced by the stream's clock.
//
// Threads: the stream's thread.
#pragma once

#include <cstdio>
#include <string>

#include "desktop/audio/AudioDeviceInterfaces.h"

namespace tvx
{

class CFileAudioEndpoint final : public IAudioEndpoint
{
public:
    CFileAudioEndpoint(bool bOutput, std::string sPath);
    ~CFileAudioEndpoint() override;
    CFileAudioEndpoint(const CFileAudioEndpoint&) = delete;
    CFileAudioEndpoint& operator=(const CFileAudioEndpoint&) = delete;

    bool Open(const SAudioFormat& Format) override;
    bool Transfer(uint8_t* pbData, int iSize) override;
    void Drop() override {}
    void Abort() override {}
    bool IsPaced() const override { return false; }

private:
    // Finds the "fmt " and "data" chunks; false when the file is no PCM WAV of the format.
    bool ReadWavHeader(const SAudioFormat& Format);

    const bool m_bOutput;
    const std::string m_sPath;
    std::FILE* m_pFile = nullptr;
    uint64_t m_uiDataLeft = 0; // input: bytes of the data chunk not yet read
};

} // namespace tvx
