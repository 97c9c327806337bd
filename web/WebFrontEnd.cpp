#include "web/WebFrontEnd.h"

namespace tvx
{

CWebFrontEnd::CWebFrontEnd(CMessagingProtocolManagement& Manager)
    : CManagerWebFrontEnd(Manager)
    , m_Router(Manager)
{
}

} // namespace tvx
