/*
 * Serves values from 0 to 32,767 out of a 256-byte block that each thread keeps for itself, so
 * drawing needs no lock. FillBlock loads the block from getrandom and turns to /dev/urandom for
 * what is still missing. The replacement pointer is the state that threads share, and it is read
 * and swapped atomically.
 */
#include "foundation/Randomizer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/DateTime.h"

namespace tvx
{

namespace
{

// Generator output is fetched in blocks; one system call serves many draws.
constexpr size_t RANDOM_BLOCK_SIZE = 256;

struct SThreadRandomBlock
{
    uint8_t m_Bytes[RANDOM_BLOCK_SIZE];
    // Starts as used up, so that a thread's first draw fills the block first.
    size_t m_iUsed = RANDOM_BLOCK_SIZE;
};

thread_local SThreadRandomBlock t_RandomBlock;

bool ReadDevUrandom(uint8_t* pBytes, size_t iCount)
{
    const int iFile = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (iFile < 0)
    {
        return false;
    }
    size_t iDone = 0;
    while (iDone < iCount)
    {
        const ssize_t iRead = read(iFile, pBytes + iDone, iCount - iDone);
        if (iRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (iRead <= 0)
        {
            // End of file or a real error; the count returned below then shows the shortage.
            break;
        }
        iDone += static_cast<size_t>(iRead);
    }
    close(iFile);
    return iDone == iCount;
}

void FillBlock(SThreadRandomBlock& Block)
{
    size_t iDone = 0;
    while (iDone < RANDOM_BLOCK_SIZE)
    {
        const ssize_t iRead = getrandom(Block.m_Bytes + iDone, RANDOM_BLOCK_SIZE - iDone, 0);
        if (iRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (iRead <= 0)
        {
            break;
        }
        iDone += static_cast<size_t>(iRead);
    }
    // Only the missing tail is asked for: after 100 bytes from getrandom, the device must give the
    // other 156.
    if (iDone < RANDOM_BLOCK_SIZE && !ReadDevUrandom(Block.m_Bytes + iDone, RANDOM_BLOCK_SIZE - iDone))
    {
        // Key material and session cookies depend on these values; going on with predictable
        // ones would be worse than stopping.
        abort();
    }
    Block.m_iUsed = 0;
}

} // namespace

// A friend of CRandomizer, whose constructor and destructor are private; GetInstance can hold the
// instance only through it.
struct SRandomizerHolder
{
    CRandomizer m_Instance;
};

CRandomizer* CRandomizer::GetInstance()
{
    static SRandomizerHolder Holder;
    return &Holder.m_Instance;
}

IRandomizer* CRandomizer::GetActiveRandomizer()
{
    CRandomizer* pInstance = GetInstance();
    IRandomizer* pReplacement = pInstance->m_pReplacement.load(std::memory_order_acquire);
    return pReplacement != nullptr ? pReplacement : pInstance;
}

int32_t CRandomizer::Random()
{
    SThreadRandomBlock& Block = t_RandomBlock;
    // A draw takes two bytes: with 254 used the last pair still fits, with 256 the block is
    // refilled.
    if (Block.m_iUsed + 2 > RANDOM_BLOCK_SIZE)
    {
        FillBlock(Block);
    }
    const uint32_t uiValue = static_cast<uint32_t>(Block.m_Bytes[Block.m_iUsed]) |
                             (static_cast<uint32_t>(Block.m_Bytes[Block.m_iUsed + 1]) << 8);
    // Handed-out bytes do not stay behind in memory.
    Block.m_Bytes[Block.m_iUsed] = 0;
    Block.m_Bytes[Block.m_iUsed + 1] = 0;
    Block.m_iUsed += 2;
    // Keeps 15 of the 16 bits: the bytes 0x34 and 0xF2 form 0xF234, which gives 0x7234, or 29,236.
    return static_cast<int32_t>(uiValue & 0x7FFF);
}

int64_t CRandomizer::GetSeedValue()
{
    return GetUnixTime();
}

int32_t CRandomizer::TransformValue(int32_t iValue)
{
    return iValue;
}

void CRandomizer::Seed()
{
    FillBlock(t_RandomBlock);
}

IRandomizer* CRandomizer::SetReplacement(IRandomizer* pReplacement)
{
    return m_pReplacement.exchange(pReplacement, std::memory_order_acq_rel);
}

} // namespace tvx
