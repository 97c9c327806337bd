// SStreamSourceIdentifier: what a guest viewer asks to watch, read from a stream name such as
// "device_12_camera_1_mic_1_tcp": the device, its video and audio channel indexes (-1 when the
// track is absent), whether multicast is allowed, and the transport it asks for (0 any, 1 TCP,
// 2 UDP).
//
// Contract: the name is a sequence of "_"-separated tokens matched at the current position in the
// order "device_", "camera_", "mic_", "no_", "tcp", "udp"; anything else fails the whole parse.
// "device_" takes 1 to 10 characters up to the next "_", "camera_" and "mic_" 1 to 9 (the number
// minus 1), each read as a decimal number from its leading digits (an optional sign; no digits
// reads 0). A number outside the 32-bit range fails the parse rather than wrapping. "no_" needs a
// token of at least 9 characters beginning "multicast". "tcp" and "udp" must end the name or be
// followed by "_". An empty name parses to the defaults.
//
// Threads: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

struct SStreamSourceIdentifier
{
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannelIndex = -1;
    int32_t m_iAudioChannelIndex = -1;
    bool m_bMulticastAllowed = true;
    // 0 any, 1 TCP (interleaved), 2 UDP.
    int32_t m_iTransport = 0;

    // False when the name is not one; Identifier then holds what was read so far.
    static bool Parse(const char* szText, size_t uLength, SStreamSourceIdentifier& Identifier);
};

} // namespace tvx
