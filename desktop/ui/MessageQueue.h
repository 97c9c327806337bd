// CMessageQueue: the message queue of one thread, with the platform's post semantics: a post
// appends a message (window handle, message number, two pointer-sized parameters) and never waits
// for it to be handled; the owning thread gets (waiting), peeks or waits with a time-out. WM_QUIT
// ends a Get loop: Get answers false for it.
//
// Queues of threads: a thread's queue is found by the thread's identifier once it is bound
// (BindToThread), or made for the calling thread by ForCurrentThread. A thread object that takes
// messages makes its queue when it is constructed and binds it when its thread starts, so a post
// made before the thread's loop runs is kept; a post to an identifier without a queue fails, as on
// the platform.
//
// Contract: at most MAX_MESSAGES wait in one queue; a post beyond that answers false and changes
// nothing (the sender learns of it; nothing is dropped silently). A queue lives as long as its
// last holder (the registry holds one while bound).
//
// Threads: any thread posts; one thread (the owner) gets, peeks and waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace tvx
{

constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_USER = 0x0400;

struct SMessage
{
    uintptr_t m_hWnd = 0;
    uint32_t m_uiMessage = 0;
    uintptr_t m_wParam = 0;
    uintptr_t m_lParam = 0;
};

class CMessageQueue
{
public:
    static constexpr size_t MAX_MESSAGES = 10000;
    static constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

    CMessageQueue() = default;
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    bool Post(const SMessage& Message);
    // Waits for a message and takes it; false when it is WM_QUIT.
    bool Get(SMessage& Message);
    // Takes (bRemove) or copies the first message; false when there is none.
    bool Peek(SMessage& Message, bool bRemove);
    // Waits up to uiMilliseconds for a message; true when one is there.
    bool Wait(uint32_t uiMilliseconds);
    size_t GetCount();

    // The calling thread's queue, made and bound on first use.
    static std::shared_ptr<CMessageQueue> ForCurrentThread();
    static void BindToThread(uint32_t uiThreadId, std::shared_ptr<CMessageQueue> Queue);
    static void UnbindThread(uint32_t uiThreadId);
    static std::shared_ptr<CMessageQueue> FindForThread(uint32_t uiThreadId);
    // False when the thread has no queue or its queue is full.
    static bool PostThreadMessage(uint32_t uiThreadId, uint32_t uiMessage, uintptr_t wParam,
                                  uintptr_t lParam);

private:
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::deque<SMessage> m_Messages;
};

} // namespace tvx
