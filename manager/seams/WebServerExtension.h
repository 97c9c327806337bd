// IWebServerExtension: a plug-in handler of HTTP requests that the web front end and the
// connection context's HTTP reading offer a request before their own handling; IWebServerExtContext:
// what such a handler may do on the connection that carries the request.
//
// Contract: the object text is the 8-bit object of the request line. A handler answers true when
// it takes the request (HandleRequest: when it wants a long body kept). The context's header
// texts are null without a current request; GetExtensionData is the handler's own per-connection
// value (created with 0). The context is reference counted; a handler that keeps it takes a
// reference.
//
// Threads: called on the polling thread that serves the connection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

namespace tvx
{

class IFileUploadAgent;
class IWebServerExtContext;

class IWebServerExtension
{
public:
    virtual bool HandleGetRequest(IWebServerExtContext* pContext, const std::string& Object,
                                  bool bSendBody) = 0;
    virtual bool HandlePostRequest(IWebServerExtContext* pContext, const std::string& Object,
                                   const uint8_t* pbyBody, int32_t iLength) = 0;
    virtual bool HandleRequest(IWebServerExtContext* pContext, const std::string& Object,
                               int64_t iContentLength) = 0;
    virtual void HandleConnectionWritable(IWebServerExtContext* pContext) = 0;

protected:
    virtual ~IWebServerExtension() = default;
};

class IWebServerExtContext : public virtual ISticky
{
public:
    virtual bool SendRawData(const uint8_t* pbyData, int32_t iLength) = 0;
    virtual int32_t* GetExtensionData() = 0;
    virtual const char* GetMultipartBoundary() = 0;
    virtual int32_t GetContextNumber() = 0;
    virtual const char* GetHost() = 0;
    virtual const char* GetAuthorization() = 0;
    virtual bool GetRange(int64_t& iStart, int64_t& iLength) = 0;
    virtual const char* GetCookie() = 0;
    virtual void SetUploadAgent(IFileUploadAgent* pAgent) = 0;
    virtual int32_t GetAvailableWriteQueueLength() = 0;

protected:
    ~IWebServerExtContext() override = default;
};

} // namespace tvx
