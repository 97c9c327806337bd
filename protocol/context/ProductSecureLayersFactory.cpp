#include "protocol/context/ProductSecureLayersFactory.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "protocol/context/SecureSessionLayer.h"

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

} // namespace tvx
