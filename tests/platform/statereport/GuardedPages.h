// Test memory next to an unreadable page, for the readability checks and the renderer.
#pragma once

#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace tvx
{

// Two pages: the first readable and writable, the second without any access.
class CGuardedPages
{
public:
    CGuardedPages()
    {
        m_iPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* pMemory =
            mmap(nullptr, 2 * m_iPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_pBase = pMemory == MAP_FAILED ? nullptr : static_cast<char*>(pMemory);
        if (m_pBase != nullptr)
        {
            mprotect(m_pBase + m_iPage, m_iPage, PROT_NONE);
        }
    }
    ~CGuardedPages()
    {
        if (m_pBase != nullptr)
        {
            munmap(m_pBase, 2 * m_iPage);
        }
    }
    CGuardedPages(const CGuardedPages&) = delete;
    CGuardedPages& operator=(const CGuardedPages&) = delete;

    bool IsValid() const { return m_pBase != nullptr; }
    char* Readable() const { return m_pBase; }
    char* Unreadable() const { return m_pBase + m_iPage; }
    // The last iCount bytes of the readable page.
    char* ReadableEnd(size_t iCount) const { return m_pBase + m_iPage - iCount; }

private:
    size_t m_iPage = 0;
    char* m_pBase = nullptr;
};

} // namespace tvx
