/*
 * Pumps the whole buffer through WriteTo on its own thread, then destroys itself.
 */
#include "foundation/CopyStreamThread.h"

#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"

namespace tvx
{

CCopyStreamThread::CCopyStreamThread(CSafeStreamBuffer* pReader, IStreamWriter* pWriter)
    : m_psrReader(pReader)
    , m_pWriter(pWriter)
{
    // Both references are taken before the thread can start.
    static_cast<IStreamReader*>(m_psrReader)->AddRef();
    m_pWriter->AddRef();
}

CCopyStreamThread::~CCopyStreamThread()
{
    m_pWriter->Release();
    static_cast<IStreamReader*>(m_psrReader)->Release();
}

int CCopyStreamThread::ThreadMain(int)
{
    TVX_STATE_SCOPE("CST::thMain");
    TVX_STATE_VARIABLE(m_psrReader, esvtPointer);
    m_psrReader->WriteTo(m_pWriter);
    m_StartDone.Wait(INFINITE_TIMEOUT);
    // The destructor gives both references back; no member may be touched after this.
    delete this;
    return 0;
}

} // namespace tvx
