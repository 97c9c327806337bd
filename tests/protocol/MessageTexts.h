// Message texts for the connection-context tests: the application start message a test manager
// hands out, the compressed form of a text as messages carry it and back, and the texts of the
// "TVX Bin" frames in a byte stream. Free functions and constants, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/MemBlockPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/MessageCompression.h"

namespace tvx::test
{

// The "Node Attributes" maintenance message, as the tests' managers build it for a conversation's
// start.
inline const std::string APPLICATION_MESSAGE =
    "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MaintenanceMessage "
    "tvx:Type=\"Node Attributes\"/></tvx:Message>";

// The compressed form of a text, as a message carries it; empty when it cannot be compressed.
inline std::string CompressText(const std::string& Text)
{
    std::string Out(Text.size() + 200, '\0');
    int32_t iLength = static_cast<int32_t>(Out.size());
    if (CompressMessage(Out.data(), &iLength, Text.data(), static_cast<int32_t>(Text.size())) != 0)
    {
        return std::string();
    }
    Out.resize(static_cast<size_t>(iLength));
    return Out;
}

// The text of a compressed message; empty when the bytes are no compressed message.
inline std::string UncompressText(const std::string& Compressed)
{
    CMemBlockPtr Block;
    int32_t iLength = 0;
    if (UncompressMessage(Compressed.data(), static_cast<int32_t>(Compressed.size()), Block, &iLength) != 0)
    {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(Block.GetData()), static_cast<size_t>(iLength));
}

// The message texts of the "TVX Bin" frames in a byte stream, uncompressed where they were
// compressed; a frame cut short at the end is left out.
inline std::vector<std::string> FrameTexts(const std::string& Bytes)
{
    std::vector<std::string> Texts;
    size_t uOffset = 0;
    while (uOffset + FRAME_HEADER_SIZE <= Bytes.size())
    {
        const uint32_t uiLength = ReadUInt32LE(reinterpret_cast<const uint8_t*>(Bytes.data()) + uOffset + 4);
        if (uiLength > Bytes.size() - uOffset - FRAME_HEADER_SIZE)
        {
            break;
        }
        std::string Payload = Bytes.substr(uOffset + FRAME_HEADER_SIZE, uiLength);
        Texts.push_back(Payload.compare(0, 5, "<tvx:") == 0 ? Payload : UncompressText(Payload));
        uOffset += FRAME_HEADER_SIZE + uiLength;
    }
    return Texts;
}

} // namespace tvx::test
