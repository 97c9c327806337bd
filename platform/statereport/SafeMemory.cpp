#include "platform/statereport/SafeMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tvx
{

namespace
{

constexpr uintptr_t PAGE_GRANULE = 4096;

// 1: process_vm_readv works; 2: it is refused (seccomp, old kernel) and the pipe test is used.
std::atomic<int> g_iReadMethod{0};
std::atomic<int> g_iProbePipeWrite{-1};
std::atomic<int> g_iProbePipeRead{-1};

bool ReadByKernelCopy(void* pTarget, const void* pSource, size_t iSize, int* pError)
{
    iovec Local{pTarget, iSize};
    iovec Remote{const_cast<void*>(pSource), iSize};
    const ssize_t iRead = process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0);
    *pError = iRead < 0 ? errno : 0;
    return iRead == static_cast<ssize_t>(iSize);
}

// The fall-back: the kernel reads the bytes when they are written into a pipe and refuses with
// EFAULT when they are not readable; what is read back is the copy.
bool ReadThroughPipe(void* pTarget, const void* pSource, size_t iSize)
{
    int iWrite = g_iProbePipeWrite.load(std::memory_order_acquire);
    int iReadEnd = g_iProbePipeRead.load(std::memory_order_acquire);
    if (iWrite < 0)
    {
        int Pipe[2];
        if (pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            return false;
        }
        int iExpected = -1;
        if (g_iProbePipeWrite.compare_exchange_strong(iExpected, Pipe[1]))
        {
            g_iProbePipeRead.store(Pipe[0], std::memory_order_release);
        }
        else
        {
            close(Pipe[0]);
            close(Pipe[1]);
        }
        iWrite = g_iProbePipeWrite.load(std::memory_order_acquire);
        while ((iReadEnd = g_iProbePipeRead.load(std::memory_order_acquire)) < 0)
        {
        }
    }
    // One thread at a time uses the pipe, so what it reads back is what it wrote.
    static std::atomic_flag s_Busy = ATOMIC_FLAG_INIT;
    while (s_Busy.test_and_set(std::memory_order_acquire))
    {
    }
    bool bResult = true;
    const char* pFrom = static_cast<const char*>(pSource);
    char* pTo = static_cast<char*>(pTarget);
    size_t iLeft = iSize;
    while (iLeft > 0 && bResult)
    {
        const size_t iChunk = iLeft < 512 ? iLeft : 512;
        // Raw system calls: the sanitizers' wrappers would check the bytes we only mean to test.
        const ssize_t iWritten = syscall(SYS_write, iWrite, pFrom, iChunk);
        if (iWritten != static_cast<ssize_t>(iChunk))
        {
            bResult = false;
            char Drain[512];
            while (read(iReadEnd, Drain, sizeof(Drain)) > 0)
            {
            }
            break;
        }
        bResult = syscall(SYS_read, iReadEnd, pTo, iChunk) == static_cast<ssize_t>(iChunk);
        pFrom += iChunk;
        pTo += iChunk;
        iLeft -= iChunk;
    }
    s_Busy.clear(std::memory_order_release);
    return bResult;
}

} // namespace

bool SafeReadMemory(void* pTarget, const void* pSource, size_t iSize)
{
    if (iSize == 0)
    {
        return true;
    }
    if (pSource == nullptr || pTarget == nullptr)
    {
        return false;
    }
    if (reinterpret_cast<uintptr_t>(pSource) + iSize < reinterpret_cast<uintptr_t>(pSource))
    {
        return false;
    }
    const int iMethod = g_iReadMethod.load(std::memory_order_relaxed);
    if (iMethod != 2)
    {
        int iError = 0;
        if (ReadByKernelCopy(pTarget, pSource, iSize, &iError))
        {
            g_iReadMethod.store(1, std::memory_order_relaxed);
            return true;
        }
        if (iError != ENOSYS && iError != EPERM)
        {
            return false;
        }
        g_iReadMethod.store(2, std::memory_order_relaxed);
    }
    return ReadThroughPipe(pTarget, pSource, iSize);
}

void UsePipeReadsForTesting(bool bPipe)
{
    g_iReadMethod.store(bPipe ? 2 : 0, std::memory_order_relaxed);
}

bool IsReadableMemory(const void* pAddress, size_t iSize)
{
    if (iSize == 0)
    {
        return true;
    }
    if (pAddress == nullptr)
    {
        return false;
    }
    // Readability is a property of whole pages: test one byte of each page the range touches.
    const uintptr_t uiFirst = reinterpret_cast<uintptr_t>(pAddress);
    const uintptr_t uiLast = uiFirst + iSize - 1;
    if (uiLast < uiFirst)
    {
        return false;
    }
    char cByte;
    for (uintptr_t uiPage = uiFirst & ~(PAGE_GRANULE - 1);; uiPage += PAGE_GRANULE)
    {
        const uintptr_t uiProbe = uiPage < uiFirst ? uiFirst : uiPage;
        if (!SafeReadMemory(&cByte, reinterpret_cast<const void*>(uiProbe), 1))
        {
            return false;
        }
        if (uiPage >= (uiLast & ~(PAGE_GRANULE - 1)))
        {
            break;
        }
    }
    return true;
}

int SafeReadText(const char* szSource, char* pTarget, int iMaximum)
{
    if (szSource == nullptr || pTarget == nullptr || iMaximum < 0)
    {
        return -1;
    }
    int iLength = 0;
    uintptr_t uiAt = reinterpret_cast<uintptr_t>(szSource);
    // Never read across a page end in one copy: the page after the text may be unreadable.
    while (iLength < iMaximum)
    {
        size_t iChunk = PAGE_GRANULE - (uiAt & (PAGE_GRANULE - 1));
        if (iChunk > 256)
        {
            iChunk = 256;
        }
        if (iChunk > static_cast<size_t>(iMaximum - iLength))
        {
            iChunk = static_cast<size_t>(iMaximum - iLength);
        }
        if (!SafeReadMemory(pTarget + iLength, reinterpret_cast<const void*>(uiAt), iChunk))
        {
            return -1;
        }
        const void* pZero = memchr(pTarget + iLength, 0, iChunk);
        if (pZero != nullptr)
        {
            return static_cast<int>(static_cast<const char*>(pZero) - pTarget);
        }
        iLength += static_cast<int>(iChunk);
        uiAt += iChunk;
    }
    // The zero may lie just beyond the maximum; the caller only needs to know it did not fit.
    return -2;
}

} // namespace tvx
