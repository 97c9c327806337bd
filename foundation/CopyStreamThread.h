// CCopyStreamThread: a thread that pumps one safe stream buffer into an IStreamWriter until the
// buffer's stream ends, then ends the writer's stream and deletes itself.
//
// Contract: holds a reference on the buffer and on the writer for its whole life; the object is
// created by CSafeStreamBuffer::StartCopyThread and owned by its own thread once started.
//
// Threads: constructed and started by any thread; ThreadMain runs on the new thread.
#pragma once

#include "foundation/EventObject.h"
#include "foundation/SimpleThread.h"

namespace tvx
{

class CSafeStreamBuffer;
class IStreamWriter;

class CCopyStreamThread : public CSimpleThread
{
public:
    CCopyStreamThread(CSafeStreamBuffer* pReader, IStreamWriter* pWriter);
    ~CCopyStreamThread() override;
    CCopyStreamThread(const CCopyStreamThread&) = delete;
    CCopyStreamThread& operator=(const CCopyStreamThread&) = delete;

    // Called by the starter once StartThread has returned; until then the thread keeps itself.
    void ReleaseToThread() { m_StartDone.Set(); }

protected:
    int ThreadMain(int iParameter) override;

private:
    CSafeStreamBuffer* m_psrReader;
    IStreamWriter* m_pWriter;
    // The thread deletes its own object; it must not do so while StartThread still writes into it.
    EventObject m_StartDone;
};

} // namespace tvx
