#include "protocol/context/ProductSecureLayersFactory.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "protocol/context/SecureSessionLayer.h"
#include "protocol/context/StdSecureSessionLayer.h"

namespace tvx
{

CProductSecureLayersFactory& CProductSecureLayersFactory::GetInstance()
{
    static CProductSecureLayersFactory Instance;
    return Instance;
}

ISecureConnectionLayer* CProductSecureLayersFactory::CreateSecureInternetConnection()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CSecureSessionLayer>();
}

ISecureConnectionLayer* CProductSecureLayersFactory::CreateStdSecureSession()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CStdSecureSessionLayer>();
}

} // namespace tvx
