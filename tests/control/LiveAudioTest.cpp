// The control's live audio path: the device's audio media packets reach the audio stream player
// only for the chosen device and audio channel, in live mode, while playing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/AudioStreamPlayer.h"
#include "desktop/audio/AudioDevices.h"
#include "foundation/MediaPacketDescriptor.h"
#include "tests/control/ControlTestSupport.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE_ID = 5;
constexpr int32_t AUDIO_CHANNEL = 1;
constexpr int32_t PCM_CODEC = 4; // decodes any bytes, so every packet that arrives starts a stream

// Each test gets a control and that control's own player, both set to the same device and channel,
// so a packet's path from HandleMediaPacket can be read off the player's state.
class LiveAudioTest : public test::CControlTest
{
protected:
    void SetUp() override
    {
        test::CControlTest::SetUp();
        m_pControl = CreateControl();
        ASSERT_NE(nullptr, m_pControl);
        m_pControl->SetDeviceID(DEVICE_ID);
        m_pControl->SetAudioChannelIndex(AUDIO_CHANNEL);
        m_pControl->SetDeviceReady(true);
        m_pPlayer = m_pControl->GetAudioStreamPlayer();
        ASSERT_NE(nullptr, m_pPlayer);
        // The null sound device: the test hears nothing.
        m_pPlayer->SetSoundDeviceID(CAudioDevices::FindDevice(CAudioDevices::ListOutputDevices(), L"Null"));
        m_pPlayer->Select(DEVICE_ID, AUDIO_CHANNEL, true);
        m_pPlayer->SetCodec(PCM_CODEC);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion ended SetUp early, so the control may
        // still be null here.
        if (m_pControl != nullptr)
        {
            // Cleanup needs a live control, so it comes before this fixture gives up its
            // reference.
            m_pControl->Cleanup();
            m_pControl->Release();
        }
        test::CControlTest::TearDown();
    }

    CTVX_ActiveX_ControlCtrl* m_pControl = nullptr;
    // Obtained from the control and not released here; not to be used once the control is
    // released.
    CAudioStreamPlayer* m_pPlayer = nullptr;
};

TEST_F(LiveAudioTest, AudioPacketsReachThePlayerOnlyForTheChosenChannelWhileLiveAndPlaying)
{
    struct SCase
    {
        const char* szName;
        int32_t iMode;
        int32_t iPlayState;
        int32_t iMediaType;
        uint32_t uiDevice;
        int32_t iChannel;
        bool bPlayed;
    };
    // Each rejected case differs from the last one in a single value, so a failure points to one
    // condition. The accepted packet comes last because the loop does not reset the player: a
    // decoder or sequence number left by it could fail a later rejected case.
    const SCase Cases[] = {
        {"paused", 1, 1, 2, DEVICE_ID, AUDIO_CHANNEL, false},
        {"playback mode", 2, 2, 2, DEVICE_ID, AUDIO_CHANNEL, false},
        {"another channel", 1, 2, 2, DEVICE_ID, AUDIO_CHANNEL + 1, false},
        {"another device", 1, 2, 2, DEVICE_ID + 1, AUDIO_CHANNEL, false},
        {"not audio", 1, 2, 21, DEVICE_ID, AUDIO_CHANNEL, false},
        {"live and playing", 1, 2, 2, DEVICE_ID, AUDIO_CHANNEL, true},
    };
    // The packets only point into this buffer, so it is declared outside the loop and outlives
    // each call.
    const std::vector<uint8_t> Payload(320, 0x55);
    uint32_t uiSequence = 1;
    for (const SCase& Case : Cases)
    {
        m_pControl->SetMode(Case.iMode);
        m_pControl->SetPlayState(Case.iPlayState);
        SMediaPacketDescriptor Packet;
        Packet.m_uiDeviceId = Case.uiDevice;
        Packet.m_iMediaType = Case.iMediaType;
        Packet.m_iChannelIndex = Case.iChannel;
        Packet.m_uiSequenceNumber = uiSequence;
        Packet.m_uiFlags = 3;
        Packet.m_pPayload = Payload.data();
        Packet.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
        m_pControl->HandleMediaPacket(Packet);
        EXPECT_EQ(m_pPlayer->HasDecoder(), Case.bPlayed) << Case.szName;
        // The numbers rise from 1 by one per case, so the sixth, accepted packet must leave 6; a
        // rejected one must leave NO_SEQUENCE.
        EXPECT_EQ(m_pPlayer->GetLastSequenceNumber(),
                  Case.bPlayed ? uiSequence : CAudioStreamPlayer::NO_SEQUENCE)
            << Case.szName;
        ++uiSequence;
    }
}

} // namespace TVX_FILE_LOCAL

} // namespace tvx
