// The frame assembler: frames joined from fragments, gaps that drop the broken frame until the
// next first fragment, the three ways a frame leaves (writer, frame handler, kept for the caller),
// outputs that take less than offered, and the size limit on a frame that never ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/FrameAssembler.h"
#include "foundation/StickyPtr.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class CCollectingWriter : public IStreamWriter
{
public:
    int Write(const void* pData, int iSize) override
    {
        int iTaken = iSize < m_iLimit ? iSize : m_iLimit;
        m_Writes.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iTaken));
        return iTaken;
    }
    void SignalEndOfStream() override { ++m_iEnds; }

    std::vector<std::string> m_Writes;
    int m_iLimit = 1 << 30;
    int m_iEnds = 0;
};

class CCollectingHandler : public IFrameHandler
{
public:
    bool TakeFrame(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) override
    {
        m_Frames.emplace_back(reinterpret_cast<const char*>(pFrame), static_cast<size_t>(iSize));
        m_Flags.push_back(uiFlags);
        m_Times.push_back(ui64Time);
        return m_bAnswer;
    }
    void Reset() override { ++m_iResets; }

    std::vector<std::string> m_Frames;
    std::vector<uint32_t> m_Flags;
    std::vector<uint64_t> m_Times;
    bool m_bAnswer = true;
    int m_iResets = 0;
};

using CWriterObject = AutoDeleteSimpleObjectImpl<CCollectingWriter>;
using CHandlerObject = AutoDeleteSimpleObjectImpl<CCollectingHandler>;

SMediaPacketDescriptor Fragment(uint32_t uiSequence, uint32_t uiFlags, const std::string& Payload,
                                uint64_t ui64Time = 0)
{
    SMediaPacketDescriptor Packet;
    Packet.m_uiSequenceNumber = uiSequence;
    Packet.m_uiFlags = uiFlags;
    Packet.m_ui64Timestamp = ui64Time;
    Packet.m_pPayload = reinterpret_cast<const uint8_t*>(Payload.data());
    Packet.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    return Packet;
}

std::string Kept(const CFrameAssembler& Assembler)
{
    const uint8_t* pFrame = nullptr;
    int32_t iSize = 0;
    if (!Assembler.GetAssembledFrame(&pFrame, &iSize))
    {
        return "<none>";
    }
    return std::string(reinterpret_cast<const char*>(pFrame), static_cast<size_t>(iSize));
}

const std::string s_A = "aaaa", s_B = "bb", s_C = "cccccc", s_Single = "whole frame";

TEST(FrameAssemblerTest, SinglePacketFrameReachesTheWriterUnchanged)
{
    CFrameAssembler Assembler;
    CStickyPtr<CWriterObject> pWriter(new CWriterObject());
    Assembler.SetWriter(pWriter.Get());
    EXPECT_TRUE(Assembler.AddPacket(Fragment(3, 0x3, s_Single)));
    ASSERT_EQ(pWriter->m_Writes.size(), 1u);
    EXPECT_EQ(pWriter->m_Writes[0], s_Single);
    EXPECT_EQ(Kept(Assembler), "<none>");
}

TEST(FrameAssemblerTest, FragmentsJoinIntoOneFrameForEachOutput)
{
    // Writer.
    {
        CFrameAssembler Assembler;
        CStickyPtr<CWriterObject> pWriter(new CWriterObject());
        Assembler.SetWriter(pWriter.Get());
        EXPECT_TRUE(Assembler.AddPacket(Fragment(7, 0x1, s_A)));
        EXPECT_TRUE(Assembler.AddPacket(Fragment(8, 0x0, s_B)));
        EXPECT_TRUE(pWriter->m_Writes.empty());
        EXPECT_TRUE(Assembler.AddPacket(Fragment(9, 0x2, s_C)));
        ASSERT_EQ(pWriter->m_Writes.size(), 1u);
        EXPECT_EQ(pWriter->m_Writes[0], s_A + s_B + s_C);
    }
    // Frame handler: the flags of the last fragment with the first-fragment bit, its time value.
    {
        CFrameAssembler Assembler;
        CStickyPtr<CHandlerObject> pHandler(new CHandlerObject());
        Assembler.SetFrameHandler(pHandler.Get());
        EXPECT_TRUE(Assembler.AddPacket(Fragment(7, 0x1, s_A, 100)));
        EXPECT_TRUE(Assembler.AddPacket(Fragment(8, 0x12, s_B, 200)));
        ASSERT_EQ(pHandler->m_Frames.size(), 1u);
        EXPECT_EQ(pHandler->m_Frames[0], s_A + s_B);
        EXPECT_EQ(pHandler->m_Flags[0], 0x13u);
        EXPECT_EQ(pHandler->m_Times[0], 200u);
        EXPECT_TRUE(Assembler.AddPacket(Fragment(9, 0x3, s_Single, 300)));
        ASSERT_EQ(pHandler->m_Frames.size(), 2u);
        EXPECT_EQ(pHandler->m_Frames[1], s_Single);
        EXPECT_EQ(pHandler->m_Flags[1], 0x3u);
    }
    // Neither: the frame is kept until the next first fragment.
    {
        CFrameAssembler Assembler;
        EXPECT_TRUE(Assembler.AddPacket(Fragment(7, 0x1, s_A)));
        EXPECT_EQ(Kept(Assembler), "<none>");
        EXPECT_TRUE(Assembler.AddPacket(Fragment(8, 0x2, s_B)));
        EXPECT_EQ(Kept(Assembler), s_A + s_B);
        EXPECT_EQ(Assembler.GetBuffer()[0], 'a');
        EXPECT_TRUE(Assembler.AddPacket(Fragment(9, 0x3, s_C)));
        EXPECT_EQ(Kept(Assembler), s_C);
        EXPECT_TRUE(Assembler.AddPacket(Fragment(10, 0x1, s_B)));
        EXPECT_EQ(Kept(Assembler), "<none>");
    }
}

TEST(FrameAssemblerTest, GapDropsTheFrameUntilTheNextFirstFragment)
{
    CFrameAssembler Assembler;
    CStickyPtr<CWriterObject> pWriter(new CWriterObject());
    Assembler.SetWriter(pWriter.Get());
    EXPECT_TRUE(Assembler.AddPacket(Fragment(7, 0x1, s_A)));
    EXPECT_FALSE(Assembler.AddPacket(Fragment(9, 0x2, s_C)));
    EXPECT_TRUE(pWriter->m_Writes.empty());
    EXPECT_TRUE(Assembler.AddPacket(Fragment(10, 0x3, s_Single)));
    ASSERT_EQ(pWriter->m_Writes.size(), 1u);
    EXPECT_EQ(pWriter->m_Writes[0], s_Single);

    // A longer frame losing a middle fragment: everything up to the next first fragment is refused,
    // the lost fragment coming late too, then the assembler joins frames again.
    const struct
    {
        uint32_t m_uiSequence;
        uint32_t m_uiFlags;
        bool m_bAccepted;
    } Steps[] = {{20, 0x1, true},  {21, 0x0, true}, {23, 0x0, false}, {22, 0x0, false}, {24, 0x0, false},
                 {25, 0x2, false}, {26, 0x1, true}, {27, 0x0, true},  {28, 0x2, true}};
    for (const auto& Step : Steps)
    {
        EXPECT_EQ(Assembler.AddPacket(Fragment(Step.m_uiSequence, Step.m_uiFlags, s_B)), Step.m_bAccepted)
            << Step.m_uiSequence;
    }
    ASSERT_EQ(pWriter->m_Writes.size(), 2u);
    EXPECT_EQ(pWriter->m_Writes[1], s_B + s_B + s_B);

    // A fragment with no frame begun is refused.
    CFrameAssembler Fresh;
    EXPECT_FALSE(Fresh.AddPacket(Fragment(1, 0x0, s_A)));
    EXPECT_FALSE(Fresh.AddPacket(Fragment(2, 0x2, s_A)));
    EXPECT_EQ(Kept(Fresh), "<none>");
}

TEST(FrameAssemblerTest, KeptFrameIsNeverAppendedTo)
{
    // A stray fragment numbered right after the kept frame's last one, flagged middle or last,
    // after a frame of fragments or of one packet.
    const struct
    {
        uint32_t m_uiStrayFlags;
        bool m_bFragmented;
    } Cases[] = {{0x0, true}, {0x2, true}, {0x0, false}, {0x2, false}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_uiStrayFlags + (Case.m_bFragmented ? 0x10 : 0));
        CFrameAssembler Assembler;
        if (Case.m_bFragmented)
        {
            EXPECT_TRUE(Assembler.AddPacket(Fragment(7, 0x1, s_A)));
            EXPECT_TRUE(Assembler.AddPacket(Fragment(8, 0x2, s_B)));
        }
        else
        {
            EXPECT_TRUE(Assembler.AddPacket(Fragment(8, 0x3, s_A + s_B)));
        }
        ASSERT_EQ(Kept(Assembler), s_A + s_B);
        EXPECT_FALSE(Assembler.AddPacket(Fragment(9, Case.m_uiStrayFlags, s_C)));
        EXPECT_EQ(Kept(Assembler), s_A + s_B);
        EXPECT_FALSE(Assembler.AddPacket(Fragment(10, 0x2, s_C)));
        EXPECT_EQ(Kept(Assembler), s_A + s_B);
        // The next first fragment starts the next frame as usual.
        EXPECT_TRUE(Assembler.AddPacket(Fragment(11, 0x1, s_C)));
        EXPECT_TRUE(Assembler.AddPacket(Fragment(12, 0x2, s_B)));
        EXPECT_EQ(Kept(Assembler), s_C + s_B);
    }
}

TEST(FrameAssemblerTest, SequenceNumbersWrapAround)
{
    CFrameAssembler Assembler;
    EXPECT_TRUE(Assembler.AddPacket(Fragment(0xFFFFFFFF, 0x1, s_A)));
    EXPECT_TRUE(Assembler.AddPacket(Fragment(0, 0x2, s_B)));
    EXPECT_EQ(Kept(Assembler), s_A + s_B);
}

TEST(FrameAssemblerTest, OutputsThatTakeLessReportFailure)
{
    CFrameAssembler Assembler;
    CStickyPtr<CWriterObject> pWriter(new CWriterObject());
    pWriter->m_iLimit = 3;
    Assembler.SetWriter(pWriter.Get());
    EXPECT_FALSE(Assembler.AddPacket(Fragment(1, 0x3, s_A)));
    EXPECT_TRUE(Assembler.AddPacket(Fragment(2, 0x1, s_A)));
    EXPECT_FALSE(Assembler.AddPacket(Fragment(3, 0x2, s_B)));
    EXPECT_EQ(pWriter->m_Writes.size(), 2u);
    // Nothing is retried and the next frame goes through normally.
    pWriter->m_iLimit = 100;
    EXPECT_TRUE(Assembler.AddPacket(Fragment(4, 0x3, s_C)));
    EXPECT_EQ(pWriter->m_Writes.back(), s_C);

    CFrameAssembler WithHandler;
    CStickyPtr<CHandlerObject> pHandler(new CHandlerObject());
    pHandler->m_bAnswer = false;
    WithHandler.SetFrameHandler(pHandler.Get());
    EXPECT_FALSE(WithHandler.AddPacket(Fragment(1, 0x3, s_A)));
    EXPECT_EQ(pHandler->m_Frames.size(), 1u);
}

TEST(FrameAssemblerTest, FrameThatNeverEndsIsDroppedAtTheLimit)
{
    CFrameAssembler Assembler;
    std::string Chunk(1024 * 1024, 'x');
    EXPECT_TRUE(Assembler.AddPacket(Fragment(0, 0x1, Chunk)));
    uint32_t uiSequence = 1;
    bool bRefused = false;
    // Bounded: the limit is reached after MAX_ASSEMBLED_FRAME_SIZE / 1 MiB fragments.
    for (int i = 0; i < 100 && !bRefused; ++i)
    {
        bRefused = !Assembler.AddPacket(Fragment(uiSequence++, 0x0, Chunk));
    }
    EXPECT_TRUE(bRefused);
    EXPECT_EQ(uiSequence, static_cast<uint32_t>(MAX_ASSEMBLED_FRAME_SIZE / Chunk.size()) + 1);
    // The broken frame is gone; later fragments are refused until a new frame begins.
    EXPECT_FALSE(Assembler.AddPacket(Fragment(uiSequence, 0x2, s_A)));
    EXPECT_TRUE(Assembler.AddPacket(Fragment(uiSequence + 1, 0x3, s_A)));
    EXPECT_EQ(Kept(Assembler), s_A);
}

TEST(FrameAssemblerTest, EndOfStreamResetAndOutputsHeldByReference)
{
    CFrameAssembler Assembler;
    CStickyPtr<CWriterObject> pWriter(new CWriterObject());
    CStickyPtr<CHandlerObject> pHandler(new CHandlerObject());
    Assembler.SetWriter(pWriter.Get());
    Assembler.SetWriter(pWriter.Get());
    Assembler.SetFrameHandler(pHandler.Get());
    EXPECT_TRUE(Assembler.AddPacket(Fragment(1, 0x1, s_A)));
    Assembler.SignalEndOfStream();
    EXPECT_EQ(pWriter->m_iEnds, 1);
    EXPECT_EQ(pHandler->m_iResets, 1);
    // The collected bytes are gone: the next fragment has nothing to join.
    EXPECT_FALSE(Assembler.AddPacket(Fragment(2, 0x2, s_B)));

    // The assembler keeps its outputs alive on its own references.
    CWriterObject* pRaw = pWriter.Get();
    pWriter.Assign(nullptr);
    EXPECT_TRUE(Assembler.AddPacket(Fragment(3, 0x3, s_C)));
    EXPECT_EQ(pRaw->m_Writes.back(), s_C);
    Assembler.ReleaseOutputs();
    EXPECT_TRUE(Assembler.AddPacket(Fragment(4, 0x3, s_B)));
    EXPECT_EQ(Kept(Assembler), s_B);
    Assembler.Reset();
    EXPECT_EQ(Kept(Assembler), "<none>");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
