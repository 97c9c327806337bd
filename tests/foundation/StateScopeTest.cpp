/*
 * Checks the per-thread chain of state frames, the text rendered from it, and the installation of
 * the thread's exception translator. Frames link to their parent and child, and variables hang on
 * a frame in a list. Most tests change the chain and compare the rendered text, which begins with
 * the innermost frame. Others look at the links directly or use a thread of their own, because the
 * chain and the alternate signal stack belong to a thread.
 */
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "foundation/StateScope.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Renders the calling thread's chain from its current frame outwards, each frame ending in "\r\n".
// The string is built from the returned length, not from a terminator.
std::string RenderCurrent()
{
    char Buffer[1024];
    const int iLength = WriteStateScopes(GetCurrentStateScope(), Buffer, sizeof(Buffer));
    return std::string(Buffer, static_cast<size_t>(iLength));
}

TEST(StateScope, FramesNestAndLeaveInOrder)
{
    // A new thread starts with no frame, which lets the test expect a null current scope before
    // the first frame and after the last.
    std::thread Worker(
        [&]
        {
            EXPECT_EQ(GetCurrentStateScope(), nullptr);
            {
                TVX_STATE_SCOPE("SST::Outer");
                int32_t iNumIterations = 12345;
                TVX_STATE_VARIABLE(iNumIterations, esvtInt32);
                SStateScope* pOuter = GetCurrentStateScope();
                {
                    TVX_STATE_SCOPE("SST::Inner");
                    bool bDone = false;
                    TVX_STATE_VARIABLE(bDone, esvtBoolean);
                    EXPECT_EQ(pOuter->m_pChild, GetCurrentStateScope());
                    EXPECT_EQ(GetCurrentStateScope()->m_pParent, pOuter);
                    EXPECT_EQ(RenderCurrent(),
                              "SST::Inner bDone=False\r\nSST::Outer iNumIterations=12,345\r\n");
                    // The frame keeps the address of a variable, not a copy, so the next rendering
                    // shows the changed values without a new registration.
                    iNumIterations = -7;
                    bDone = true;
                    EXPECT_EQ(RenderCurrent(), "SST::Inner bDone=True\r\nSST::Outer iNumIterations=-7\r\n");
                }
                EXPECT_EQ(GetCurrentStateScope(), pOuter);
                // Leaving the inner frame must also clear the parent's link to it, or pOuter would
                // point at a stack object that is gone.
                EXPECT_EQ(pOuter->m_pChild, nullptr);
            }
            EXPECT_EQ(GetCurrentStateScope(), nullptr);
        });
    Worker.join();
}

TEST(StateScope, LeavingTwiceDoesNothingTheSecondTime)
{
    TVX_STATE_SCOPE("SST::Keep");
    SStateScope* pKeep = GetCurrentStateScope();
    // This frame is entered and left by hand, because the macro leaves its frame at the end of the
    // block and gives no way to leave it twice.
    SStateScope Scope;
    EnterStateScope(&Scope, "SST::Twice");
    EXPECT_EQ(GetCurrentStateScope(), &Scope);
    EXPECT_NE(Scope.m_ppStorage, nullptr);
    LeaveStateScope(&Scope);
    // A null m_ppStorage marks a frame that is not entered; this is what a second leave can
    // recognise.
    EXPECT_EQ(Scope.m_ppStorage, nullptr);
    EXPECT_EQ(GetCurrentStateScope(), pKeep);

    // A frame opened after the first leave must survive the second.
    SStateScope Later;
    EnterStateScope(&Later, "SST::Later");
    LeaveStateScope(&Scope);
    // If the second leave of Scope unlinked again, the current frame would go back to pKeep and
    // Later would be lost from the chain.
    EXPECT_EQ(GetCurrentStateScope(), &Later);
    LeaveStateScope(&Later);
    EXPECT_EQ(GetCurrentStateScope(), pKeep);
}

TEST(StateScope, FramesAreLeftWhenAnExceptionPasses)
{
    TVX_STATE_SCOPE("SST::Catcher");
    SStateScope* pCatcher = GetCurrentStateScope();
    try
    {
        TVX_STATE_SCOPE("SST::Thrower");
        throw 1;
    }
    catch (int)
    {
    }
    // Unwinding must have left the thrower's frame before the handler ended, so the catcher's
    // frame is current again.
    EXPECT_EQ(GetCurrentStateScope(), pCatcher);
}

TEST(StateScope, UnlinkAndAppend)
{
    SStateScope Parent;
    SStateScope Child;
    // InitStateScope is given the parent by the caller, so these two frames can be linked and
    // unlinked without being entered.
    InitStateScope(&Parent, "P", nullptr);
    InitStateScope(&Child, "C", &Parent);
    EXPECT_EQ(Parent.m_pChild, &Child);
    EXPECT_EQ(UnlinkStateScope(&Child), &Parent);
    EXPECT_EQ(Parent.m_pChild, nullptr);
    // Unlinking returns the parent, which for an outermost frame is null.
    EXPECT_EQ(UnlinkStateScope(&Parent), nullptr);

    int a = 0, b = 0;
    SStateVariable First, Second;
    AddStateVariable(&First, "a", &a, esvtInt32);
    AddStateVariable(&Second, "b", &b, esvtInt32);
    // The first append meets an empty list and has to set both ends; the second moves only the
    // last pointer and links First to Second.
    AppendStateVariable(&Parent, &First);
    AppendStateVariable(&Parent, &Second);
    EXPECT_EQ(Parent.m_pFirstVariable, &First);
    EXPECT_EQ(Parent.m_pLastVariable, &Second);
    EXPECT_EQ(First.m_pNext, &Second);
    EXPECT_EQ(Second.m_pNext, nullptr);
}

// A variable registered inside a block leaves its frame when the block ends, also when the next
// round of a loop registers the same stack slot again.
TEST(StateScope, AVariableOfAnInnerBlockLeavesItsFrameWithTheBlock)
{
    TVX_STATE_SCOPE("SST::Loop");
    int32_t iTotal = 0;
    TVX_STATE_VARIABLE(iTotal, esvtInt32);
    for (int32_t i = 0; i < 3; ++i)
    {
        int32_t iRound = i;
        TVX_STATE_VARIABLE(iRound, esvtInt32);
        // Were the variable of the round before still in the list, iRound would show up twice from
        // the second round on.
        EXPECT_EQ(RenderCurrent(), "SST::Loop iTotal=0 iRound=" + std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(RenderCurrent(), "SST::Loop iTotal=0\r\n");
    {
        bool bLater = true;
        TVX_STATE_VARIABLE(bLater, esvtBoolean);
        EXPECT_EQ(RenderCurrent(), "SST::Loop iTotal=0 bLater=True\r\n");
    }
    // The end of the list has to move back to iTotal as well, since the next append starts from
    // there. The std::string makes this a comparison of characters, not of pointers.
    EXPECT_EQ(GetCurrentStateScope()->m_pLastVariable->m_szName, std::string("iTotal"));
}

TEST(StateScope, AFrameOpenedWithItsVariablesShowsThemAndTakesMoreAfterThem)
{
    TVX_STATE_SCOPE("SST::Outer");
    SStateScope* pOuter = GetCurrentStateScope();
    {
        int32_t iLength = 1400;
        bool bValid = false;
        // The variables are declared before the frame that shows them. Locals go in reverse order,
        // so the frame is left while iLength and bValid still exist.
        TVX_STATE_SCOPE_VARIABLES("SST::Build", iLength, esvtInt32, bValid, esvtBoolean);
        EXPECT_EQ(GetCurrentStateScope()->m_pParent, pOuter);
        EXPECT_EQ(RenderCurrent(), "SST::Build iLength=1,400 bValid=False\r\nSST::Outer\r\n");
        bValid = true;
        {
            int32_t iRound = 2;
            TVX_STATE_VARIABLE(iRound, esvtInt32);
            // A variable added later comes after those the frame was opened with, and it leaves
            // without disturbing them.
            EXPECT_EQ(RenderCurrent(), "SST::Build iLength=1,400 bValid=True iRound=2\r\nSST::Outer\r\n");
        }
        EXPECT_EQ(RenderCurrent(), "SST::Build iLength=1,400 bValid=True\r\nSST::Outer\r\n");
    }
    EXPECT_EQ(GetCurrentStateScope(), pOuter);
    EXPECT_EQ(pOuter->m_pChild, nullptr);
    EXPECT_EQ(RenderCurrent(), "SST::Outer\r\n");
}

// Removes the first, the middle and the last of three variables in turn, since each takes another
// path through a singly linked list: a new head, a bridged gap, or a new end.
TEST(StateScope, RemovingAVariableKeepsTheOthersInOrder)
{
    int32_t a = 1, b = 2, c = 3;
    struct SCase
    {
        int iRemoved;
        const char* szRendered;
    };
    for (const SCase& Case : {SCase{0, "SST::Remove b=2 c=3\r\n"}, SCase{1, "SST::Remove a=1 c=3\r\n"},
                              SCase{2, "SST::Remove a=1 b=2\r\n"}})
    {
        SStateScope Scope;
        EnterStateScope(&Scope, "SST::Remove");
        SStateVariable Variables[3];
        AddStateVariable(&Variables[0], "a", &a, esvtInt32);
        AddStateVariable(&Variables[1], "b", &b, esvtInt32);
        AddStateVariable(&Variables[2], "c", &c, esvtInt32);
        for (SStateVariable& Variable : Variables)
        {
            AppendStateVariable(&Scope, &Variable);
        }
        RemoveStateVariable(&Scope, &Variables[Case.iRemoved]);
        EXPECT_EQ(RenderCurrent(), Case.szRendered);
        // The list goes on growing from its new end.
        int32_t d = 4;
        SStateVariable Added;
        AddStateVariable(&Added, "d", &d, esvtInt32);
        AppendStateVariable(&Scope, &Added);
        // Cuts the final "\r\n" off the expected text and puts the new variable there. With the
        // last one removed, "SST::Remove a=1 b=2\r\n" becomes "SST::Remove a=1 b=2 d=4\r\n", which
        // needs the end pointer to have moved back to b.
        EXPECT_EQ(RenderCurrent(), std::string(Case.szRendered, strlen(Case.szRendered) - 2) + " d=4\r\n");
        // The frame has to be left before the round ends, because the scope and its variables are
        // locals of this round and the thread's chain would go on pointing at them.
        LeaveStateScope(&Scope);
    }
}

TEST(StateScope, TheTranslatorIsInstalledAndRemovedOncePerThread)
{
    std::thread Worker(
        []
        {
            stack_t Before;
            // With a null first argument sigaltstack changes nothing and only reports the thread's
            // present alternate stack.
            ASSERT_EQ(sigaltstack(nullptr, &Before), 0);

            // The result tells whether a translator was installed before the call, so the four
            // calls of this test give false, true, true and false.
            EXPECT_FALSE(SetThreadExceptionTranslator(true));
            SThreadExceptionState* pState = GetThreadExceptionState();
            ASSERT_NE(pState, nullptr);
            EXPECT_TRUE(pState->m_bInstalled);
            // A copy, taken before the second install, so that the later comparison would notice
            // an overwritten value.
            const stack_t Replaced = pState->m_Replaced.m_Replaced;
            EXPECT_EQ(Replaced.ss_flags & SS_DISABLE, Before.ss_flags & SS_DISABLE);
            EXPECT_TRUE(IsFatalSignalHandlerInstalled());
            stack_t During;
            ASSERT_EQ(sigaltstack(nullptr, &During), 0);
            // SS_DISABLE being clear means that the thread now has an alternate stack, on which a
            // handler can run even when the normal stack is used up.
            EXPECT_EQ(During.ss_flags & SS_DISABLE, 0);

            // The second install keeps the first replaced stack.
            EXPECT_TRUE(SetThreadExceptionTranslator(true));
            EXPECT_EQ(GetThreadExceptionState(), pState);
            // Had the second install saved the stack it found, that would be the translator's own,
            // and the removal would put that one back instead of the thread's.
            EXPECT_EQ(pState->m_Replaced.m_Replaced.ss_sp, Replaced.ss_sp);

            EXPECT_TRUE(SetThreadExceptionTranslator(false));
            EXPECT_FALSE(SetThreadExceptionTranslator(false));
            stack_t After;
            ASSERT_EQ(sigaltstack(nullptr, &After), 0);
            EXPECT_EQ(After.ss_sp, Before.ss_sp);
            EXPECT_EQ(After.ss_flags & SS_DISABLE, Before.ss_flags & SS_DISABLE);
            FreeThreadExceptionState();
            // Freeing again must find nothing left to free.
            FreeThreadExceptionState();
        });
    Worker.join();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
