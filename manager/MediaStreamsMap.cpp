#include "manager/MediaStreamsMap.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

size_t CMediaStreamsMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Streams.size();
}

} // namespace tvx
