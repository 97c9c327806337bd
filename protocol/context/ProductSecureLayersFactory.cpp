/*
 * Each call wraps a fresh session in its own reference-counted layer, so no two conversations
 * share one.
 */
#include "protocol/context/ProductSecureLayersFactory.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "protocol/context/SecureConnectionLayer.h"
#include "security/SecureInternetConnection.h"
#include "security/StdSecureSession.h"

namespace tvx
{

CProductSecureLayersFactory& CProductSecureLayersFactory::GetInstance()
{
    // Built on the first call; the language makes concurrent first callers wait for it.
    static CProductSecureLayersFactory Instance;
    return Instance;
}

ISecureConnectionLayer* CProductSecureLayersFactory::CreateSecureInternetConnection()
{
    // Null when the layer's own memory cannot be had, so callers must check.
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CSecureConnectionLayer<CSecureInternetConnection>>();
}

ISecureConnectionLayer* CProductSecureLayersFactory::CreateStdSecureSession()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CSecureConnectionLayer<CStdSecureSession>>();
}

} // namespace tvx
