// CPollingThreadLane: the thread handle of one more polling thread of a CManagementPollingThread,
// so that every polling thread can be joined; its thread runs the owner's loop.
//
// Contract: owned by the polling thread object, which outlives the lane's thread (the thread holds
// a reference on the owner while it runs, and the owner joins its lanes before it lets go of them).
//
// Threads: started and joined by the owner's starter; the thread itself only runs the loop.
#pragma once

#include "foundation/SimpleThread.h"

namespace tvx
{

class CManagementPollingThread;

class CPollingThreadLane : public CSimpleThread
{
public:
    explicit CPollingThreadLane(CManagementPollingThread* pOwner)
        : m_pOwner(pOwner)
    {
    }

protected:
    int ThreadMain(int iParameter) override;

private:
    CManagementPollingThread* m_pOwner;
};

} // namespace tvx
