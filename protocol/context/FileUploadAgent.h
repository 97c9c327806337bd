// IFileUploadAgent: an HTTP upload of a file in progress on a connection context, which the
// context prompts for its next block whenever the connection has room for output.
//
// Contract: ContinueHttpUpload schedules reading and sending the next block; it does not block.
// The agent outlives its attachment to the context (the context holds no reference).
//
// Threads: called on the polling thread from the context's output-ready handler.
#pragma once

namespace tvx
{

class IFileUploadAgent
{
public:
    virtual void ContinueHttpUpload() = 0;

protected:
    virtual ~IFileUploadAgent() = default;
};

} // namespace tvx
