// Helpers of the audio tests: a tone of 16-bit PCM, the strength of one frequency in PCM
// (Goertzel), a fresh directory per test, whole-file reads and writes, and encoding PCM to an
// ADTS file with the encoder under test's calls.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace tvx::test
{

// iSeconds of a sine at dFrequency, the same on every channel, at half of full scale.
inline std::vector<int16_t> MakeTone(int iSampleRate, int iChannels, double dFrequency, double dSeconds)
{
    const size_t uFrames = static_cast<size_t>(iSampleRate * dSeconds);
    std::vector<int16_t> Samples(uFrames * static_cast<size_t>(iChannels));
    for (size_t i = 0; i < uFrames; ++i)
    {
        const auto sValue = static_cast<int16_t>(
            16384.0 * std::sin(2.0 * M_PI * dFrequency * static_cast<double>(i) / iSampleRate));
        for (int c = 0; c < iChannels; ++c)
            Samples[i * static_cast<size_t>(iChannels) + static_cast<size_t>(c)] = sValue;
    }
    return Samples;
}

// Relative power of dFrequency in the first channel of interleaved PCM.
inline double Goertzel(const std::vector<int16_t>& Samples, int iSampleRate, int iChannels, double dFrequency)
{
    const double dCoefficient = 2.0 * std::cos(2.0 * M_PI * dFrequency / iSampleRate);
    double dPrevious = 0.0;
    double dBeforePrevious = 0.0;
    size_t uCount = 0;
    for (size_t i = 0; i < Samples.size(); i += static_cast<size_t>(iChannels), ++uCount)
    {
        const double dValue = Samples[i] + dCoefficient * dPrevious - dBeforePrevious;
        dBeforePrevious = dPrevious;
        dPrevious = dValue;
    }
    if (uCount == 0)
        return 0.0;
    const double dPower = dPrevious * dPrevious + dBeforePrevious * dBeforePrevious -
                          dCoefficient * dPrevious * dBeforePrevious;
    return dPower / static_cast<double>(uCount * uCount);
}

// True when 1 kHz is at least ten times stronger than each of a few other frequencies.
inline bool IsToneDominant(const std::vector<int16_t>& Samples, int iSampleRate, int iChannels,
                           double dFrequency)
{
    const double dTone = Goertzel(Samples, iSampleRate, iChannels, dFrequency);
    if (dTone <= 0.0)
        return false;
    for (const double dOther : {dFrequency / 2, dFrequency * 1.5, dFrequency * 2, dFrequency * 3})
        if (dOther < iSampleRate / 2.0 && Goertzel(Samples, iSampleRate, iChannels, dOther) * 10.0 > dTone)
            return false;
    return true;
}

class CTestDirectory
{
public:
    CTestDirectory()
    {
        std::string sTemplate = (std::filesystem::temp_directory_path() / "tvx-audio-XXXXXX").string();
        if (::mkdtemp(sTemplate.data()) != nullptr)
            m_Path = sTemplate;
    }
    ~CTestDirectory()
    {
        std::error_code Error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, Error);
    }
    CTestDirectory(const CTestDirectory&) = delete;
    CTestDirectory& operator=(const CTestDirectory&) = delete;
    std::string operator/(const char* szName) const { return (m_Path / szName).string(); }

private:
    std::filesystem::path m_Path;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& sPath)
{
    std::ifstream File(sPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> ReadPcmFile(const std::string& sPath)
{
    const std::vector<uint8_t> Bytes = ReadFileBytes(sPath);
    std::vector<int16_t> Samples(Bytes.size() / 2);
    for (size_t i = 0; i < Samples.size(); ++i)
        Samples[i] = static_cast<int16_t>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8));
    return Samples;
}

inline void WriteFileBytes(const std::string& sPath, const void* pData, size_t uSize)
{
    std::ofstream File(sPath, std::ios::binary | std::ios::trunc);
    File.write(static_cast<const char*>(pData), static_cast<std::streamsize>(uSize));
}

} // namespace tvx::test
