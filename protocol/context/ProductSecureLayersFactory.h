// CProductSecureLayersFactory: the secure layers factory the engine's assembly installs in the
// manager. It makes the product's own secure session for conversations that open with 0xCE and the
// TLS session for those that open with 0x16 (and for client conversations that ask to be secured).
//
// Threads: any; the factory holds no state, and the one instance lives as long as the process.
#pragma once

#include "protocol/context/SecureLayersFactory.h"

namespace tvx
{

class CProductSecureLayersFactory : public ISecureLayersFactory
{
public:
    static CProductSecureLayersFactory& GetInstance();

    ISecureConnectionLayer* CreateSecureInternetConnection() override;
    ISecureConnectionLayer* CreateStdSecureSession() override;
};

} // namespace tvx
