// CWebServerExtContextImpl: the per-connection context through which a web-server extension acts on
// one connection context; it remembers the extension that took the connection's last request.
//
// Contract: made as AutoDeleteThreadObjectImpl<CWebServerExtContextImpl> (count 0). It holds one
// reference on its connection context, released by SetConnection(other) or its destructor; the
// remembered extension is not referenced. GetExtensionData is null while no extension is remembered.
//
// Threads: the polling thread serving the connection; GetAvailableWriteQueueLength takes the
// connection context's processing lock.
#pragma once

#include "manager/seams/WebServerExtension.h"

namespace tvx
{

class CMessagingConnectionContext;
struct SHttpRequest;

class CWebServerExtContextImpl : public IWebServerExtContext
{
public:
    CWebServerExtContextImpl() = default;
    ~CWebServerExtContextImpl() override;
    CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
    CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

    void SetConnection(CMessagingConnectionContext* pConnection);
    CMessagingConnectionContext* GetConnection() const { return m_pConnection; }
    // iKey: the extension's number in its registry, the key of its per-connection value.
    void SetExtension(IWebServerExtension* pExtension, int32_t iKey)
    {
        m_pExtension = pExtension;
        m_iExtensionKey = iKey;
    }
    IWebServerExtension* GetExtension() const { return m_pExtension; }

    bool SendRawData(const uint8_t* pbyData, int32_t iLength) override;
    int32_t* GetExtensionData() override;
    const char* GetMultipartBoundary() override;
    int32_t GetContextNumber() override;
    const char* GetHost() override;
    const char* GetAuthorization() override;
    bool GetRange(int64_t& iStart, int64_t& iLength) override;
    const char* GetCookie() override;
    void SetUploadAgent(IFileUploadAgent* pAgent) override;
    int32_t GetAvailableWriteQueueLength() override;

private:
    SHttpRequest* GetCurrentRequest();

    CMessagingConnectionContext* m_pConnection = nullptr;
    IWebServerExtension* m_pExtension = nullptr;
    int32_t m_iExtensionKey = 0;
};

} // namespace tvx
