#include "web/WebFrontEnd.h"

namespace tvx
{

CWebFrontEnd::CWebFrontEnd(CMessagingProtocolManagement& Manager)
    : CManagerWebFrontEnd(Manager)
{
}

} // namespace tvx
