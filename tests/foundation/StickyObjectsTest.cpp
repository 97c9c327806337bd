/*
 * Checks reference-counted objects, the pointer that holds them, and an allocator with one
 * built-in slot. The tracked classes add to a counter of the test in their destructors, which
 * shows when an object goes and that it goes once. Objects start with a count of 0 and belong to
 * nobody until the first AddRef, whether called directly or by a CStickyPtr. AddRef and Release
 * return the new count, so a test reads the count by taking a reference and giving it back.
 */
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/InlineBufferAllocator.h"
#include "foundation/Lockable.h"
#include "foundation/StickyPtr.h"
#include "platform/os/CreationFaults.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Counts its destructions, so that a test sees an object go exactly once.
class CTracked : public virtual ILockableSticky
{
public:
    // The counter belongs to the test and must outlive the object, because the destructor writes
    // to it.
    explicit CTracked(int* piDestroyed)
        : m_piDestroyed(piDestroyed)
    {
    }
    ~CTracked() override { ++*m_piDestroyed; }

    // An object kept alive only through this one.
    CStickyPtr<CTracked> m_pNext;

private:
    int* m_piDestroyed;
};

// The counterpart of CTracked without a lock, built on ISticky alone, for the simple object
// wrapper.
class CPlainTracked : public virtual ISticky
{
public:
    explicit CPlainTracked(int* piDestroyed)
        : m_piDestroyed(piDestroyed)
    {
    }
    ~CPlainTracked() override { ++*m_piDestroyed; }

private:
    int* m_piDestroyed;
};

using CThreadObject = AutoDeleteThreadObjectImpl<CTracked>;
using CSimpleObject = AutoDeleteSimpleObjectImpl<CPlainTracked>;

TEST(AutoDeleteObjects, CountStartsAtZeroAndTheLastReleaseDestroysOnce)
{
    int iDestroyed = 0;
    CThreadObject* pObject = new CThreadObject(&iDestroyed);
    EXPECT_EQ(pObject->AddRef(), 1);
    EXPECT_EQ(pObject->AddRef(), 2);
    EXPECT_EQ(pObject->Release(), 1);
    EXPECT_EQ(iDestroyed, 0);
    EXPECT_EQ(pObject->Release(), 0);
    EXPECT_EQ(iDestroyed, 1);

    int iSimpleDestroyed = 0;
    CSimpleObject* pSimple = new CSimpleObject(&iSimpleDestroyed);
    EXPECT_EQ(pSimple->AddRef(), 1);
    EXPECT_EQ(pSimple->Release(), 0);
    EXPECT_EQ(iSimpleDestroyed, 1);
}

// Four threads each take and drop 2000 references to one object, while pObject keeps the count
// from reaching 0.
TEST(AutoDeleteObjects, CountingFromManyThreadsKeepsTheCount)
{
    int iDestroyed = 0;
    CStickyPtr<CThreadObject> pObject(new CThreadObject(&iDestroyed));
    std::vector<std::thread> Threads;
    for (int i = 0; i < 4; ++i)
    {
        Threads.emplace_back(
            [&]
            {
                for (int j = 0; j < 2000; ++j)
                {
                    CStickyPtr<CThreadObject> pCopy(pObject);
                }
            });
    }
    for (auto& Thread : Threads)
    {
        Thread.join();
    }
    // One reference is pObject's and one is this call's. An update lost between the threads would
    // give another number or destroy the object early.
    EXPECT_EQ(pObject->AddRef(), 2);
    pObject->Release();
    EXPECT_EQ(iDestroyed, 0);
    pObject = nullptr;
    EXPECT_EQ(iDestroyed, 1);
}

TEST(AutoDeleteObjects, TheObjectsLockIsItsCountsMutex)
{
    int iDestroyed = 0;
    CThreadObject* pObject = new CThreadObject(&iDestroyed);
    ILockableSticky* pLockable = pObject;
    pLockable->AddRef();
    ASSERT_TRUE(pLockable->Lock(INFINITE_TIMEOUT));
    EXPECT_TRUE(pLockable->IsLocked());
    EXPECT_TRUE(pLockable->IsLockedByCurrentThread());

    // Another thread cannot count while the lock is held: its AddRef waits for the Unlock.
    std::atomic<int> iCountSeen{0};
    // The counter stays 0 until the AddRef returns, so a value other than 0 in the loop below
    // means that the call got past the lock.
    std::thread Other([&] { iCountSeen = pLockable->AddRef(); });
    bool bOtherBlocked = true;
    for (int i = 0; i < 20; ++i)
    {
        bOtherBlocked = bOtherBlocked && iCountSeen.load() == 0;
        std::this_thread::yield();
    }
    EXPECT_TRUE(bOtherBlocked);
    // A thread that already holds the lock counts with the Locked forms. The count goes from 1 to
    // 2 and back to 1, and the lock stays held.
    EXPECT_EQ(pLockable->AddRefLocked(), 2);
    EXPECT_EQ(pLockable->ReleaseLocked(), 1);
    EXPECT_TRUE(pLockable->IsLockedByCurrentThread());
    EXPECT_TRUE(pLockable->Unlock());
    // The join comes after the Unlock; before it, both threads would wait for each other.
    Other.join();
    // The waiting AddRef found the count at 1 again and made it 2.
    EXPECT_EQ(iCountSeen.load(), 2);

    // The ReleaseLocked that reaches 0 gives up the caller's hold with the object.
    pLockable->Release();
    // One reference is left here, so the next ReleaseLocked is the last. No Unlock may follow it,
    // since the object and its mutex are gone by then.
    ASSERT_TRUE(pLockable->Lock(0));
    // The count of reports covers the whole program, so the test compares it with its earlier
    // value and not with 0.
    const int iFatalStates = GetFatalProgramStateCount();
    EXPECT_EQ(pLockable->ReleaseLocked(), 0);
    EXPECT_EQ(iDestroyed, 1);
    // No "Mutex is locked" report: the mutex was free when it was destroyed.
    EXPECT_EQ(GetFatalProgramStateCount(), iFatalStates);
}

TEST(AutoDeleteObjects, AnObjectWhoseMutexCouldNotBeMadeStillCounts)
{
    int iDestroyed = 0;
    const int iErrors = GetFatalProgramErrorCount();
    // The failure has to be set up before the object is made, because its constructor creates the
    // mutex.
    OsInjectCreationFailure(ookMutex, ENOMEM);
    CThreadObject* pObject = new CThreadObject(&iDestroyed);
    EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1);
    EXPECT_EQ(pObject->AddRef(), 1);
    EXPECT_EQ(pObject->AddRef(), 2);
    // Without a mutex the object cannot be locked, not even with nobody holding it, but counting
    // goes on and still destroys it at 0.
    EXPECT_FALSE(pObject->Lock(0));
    EXPECT_FALSE(pObject->IsLocked());
    EXPECT_EQ(pObject->Release(), 1);
    EXPECT_EQ(pObject->Release(), 0);
    EXPECT_EQ(iDestroyed, 1);
}

TEST(StickyPtr, HoldersTakeAndDropReferences)
{
    int iDestroyed = 0;
    CThreadObject* pObject = new CThreadObject(&iDestroyed);
    {
        CStickyPtr<CThreadObject> pFirst(pObject);
        CStickyPtr<CThreadObject> pSecond(pFirst);
        // Moving hands the reference over without counting: pFirst and pMoved hold 2 together, so
        // the AddRef below gives 3.
        CStickyPtr<CThreadObject> pMoved(std::move(pSecond));
        EXPECT_EQ(pSecond.Get(), nullptr);
        EXPECT_EQ(pObject->AddRef(), 3);
        pObject->Release();
        // Assigning what it already holds changes no count.
        pFirst.Assign(pObject);
        const CStickyPtr<CThreadObject>& rSame = pFirst;
        pFirst = rSame;
        EXPECT_EQ(pObject->AddRef(), 3);
        pObject->Release();
        // Assigning null drops pMoved's reference and leaves pFirst's, so the object lives until
        // the block ends.
        pMoved.Assign(nullptr);
        EXPECT_FALSE(pMoved);
        EXPECT_EQ(iDestroyed, 0);
    }
    EXPECT_EQ(iDestroyed, 1);
    // An empty holder's destructor does nothing.
    CStickyPtr<CThreadObject> pEmpty;
    CStickyPtr<CThreadObject> pNull(nullptr);
}

TEST(StickyPtr, AssignTakesTheNewReferenceBeforeDroppingTheOld)
{
    int iDestroyed = 0;
    CStickyPtr<CTracked> pHead(new CThreadObject(&iDestroyed));
    pHead->m_pNext = new CThreadObject(&iDestroyed);
    // The second object lives only through the first; assigning it over the first must keep it.
    pHead.Assign(pHead->m_pNext.Get());
    // Only the first object is gone. Its m_pNext gave up a reference to the second, and the one
    // that pHead had already taken keeps the second alive.
    EXPECT_EQ(iDestroyed, 1);
    ASSERT_TRUE(pHead);
    EXPECT_EQ(pHead->AddRef(), 2);
    pHead->Release();
    pHead = nullptr;
    EXPECT_EQ(iDestroyed, 2);

    CThreadObject* pLast = new CThreadObject(&iDestroyed);
    pLast->AddRef();
    ReleaseStickyPointer(pLast);
    EXPECT_EQ(iDestroyed, 3);
}

// With elements of 4 bytes, six do not fit the slot and five do. The slot is lent to one request
// at a time, so the second request for five gets other memory.
TEST(InlineBufferAllocator, TheSlotServesSmallRequestsOnce)
{
    CInlineBufferAllocator<4> Allocator;
    void* pSix = Allocator.Allocate(6);
    EXPECT_FALSE(Allocator.IsSlotLent());
    void* pFive = Allocator.Allocate(5);
    EXPECT_TRUE(Allocator.IsSlotLent());
    void* pAnotherFive = Allocator.Allocate(5);
    EXPECT_NE(pAnotherFive, pFive);
    ASSERT_NE(pSix, nullptr);
    ASSERT_NE(pAnotherFive, nullptr);
    // Writes the last element of each block, to show that the whole requested size is there.
    static_cast<int32_t*>(pSix)[5] = 6;
    static_cast<int32_t*>(pAnotherFive)[4] = 5;
    Allocator.Deallocate(pSix);
    Allocator.Deallocate(pAnotherFive);
    // Giving back blocks that are not the slot must leave the slot marked as lent.
    EXPECT_TRUE(Allocator.IsSlotLent());
    Allocator.ReleaseSlot(pFive);
    EXPECT_FALSE(Allocator.IsSlotLent());
    // The slot is free again, so the same address comes back. This time it is returned through
    // Deallocate, which has to recognise the slot.
    EXPECT_EQ(Allocator.Allocate(1), pFive);
    Allocator.Deallocate(pFive);

    CInlineBufferAllocator<12> Wide;
    EXPECT_EQ(Wide.Allocate(0), nullptr);
    // A count whose size does not fit in the address space is refused, not wrapped.
    EXPECT_EQ(Wide.Allocate(SIZE_MAX / 12 + 1), nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
