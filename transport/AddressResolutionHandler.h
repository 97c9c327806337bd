// IAddressResolutionHandler: told once, on a polling thread, when a host name it asked for has
// been resolved to an IPv4 address.
//
// Contract: szAddress is the dotted text and puiAddress the address in network byte order; both
// are valid only during the call.
#pragma once

#include <cstdint>

namespace tvx
{

class IAddressResolutionHandler
{
public:
    virtual void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) = 0;

protected:
    virtual ~IAddressResolutionHandler() = default;
};

} // namespace tvx
