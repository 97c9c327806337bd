// Encoding PCM to an ADTS stream in the tests, with the encoder's calls made as the talk-back
// chain makes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/aac/AacEncoder.h"

namespace tvx::test
{

// Encodes PCM as the talk-back chain does: whole input blocks, then zero-sample calls until the
// encoder has nothing left. Gives the ADTS stream and the frame count.
inline std::vector<uint8_t> EncodeAll(CAacEncoder& Encoder, const std::vector<int16_t>& Samples,
                                      uint32_t uiInputSamples, uint32_t uiMaxOutput, int& iFrames)
{
    std::vector<uint8_t> Stream;
    std::vector<uint8_t> Output(uiMaxOutput);
    iFrames = 0;
    for (size_t uOffset = 0; uOffset < Samples.size(); uOffset += uiInputSamples)
    {
        const auto uiCount =
            static_cast<uint32_t>(std::min<size_t>(uiInputSamples, Samples.size() - uOffset));
        const int iBytes = Encoder.Encode(Samples.data() + uOffset, uiCount, Output.data(), uiMaxOutput);
        EXPECT_GE(iBytes, 0);
        if (iBytes > 0)
        {
            Stream.insert(Stream.end(), Output.begin(), Output.begin() + iBytes);
            ++iFrames;
        }
    }
    for (int i = 0; i < 16; ++i)
    {
        const int iBytes = Encoder.Encode(nullptr, 0, Output.data(), uiMaxOutput);
        EXPECT_GE(iBytes, 0);
        if (iBytes <= 0)
            break;
        Stream.insert(Stream.end(), Output.begin(), Output.begin() + iBytes);
        ++iFrames;
    }
    return Stream;
}

} // namespace tvx::test
