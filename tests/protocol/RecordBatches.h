// Batches of device records for the tests that carry records across a connection context: what to
// send, and the field-by-field check of what arrived. Kept apart from the context's headers, which
// declare transport names of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "records/XMLAble.h"

namespace tvx::test
{

class CRecordBatch
{
public:
    virtual ~CRecordBatch() = default;
    virtual size_t Count() const = 0;
    virtual IXMLAble& Record(size_t uiIndex) = 0;
    // The manager handler that the records are dispatched to.
    virtual const char* Handler() const = 0;
    // Reads record uiIndex out of a received message text and compares it with what was sent, field
    // by field; empty when equal, otherwise what differs.
    virtual std::string Check(size_t uiIndex, const std::string& sMessage) const = 0;
    // The payload bytes the batch's records carry, in sending order.
    virtual std::string Attachments() const = 0;
};

// Reads the first child named wszElement of the message's root into Record; false without one.
bool ReadFromMessage(const std::string& sMessage, const wchar_t* wszElement, IXMLAble& Record);

// Commands of types 1 to 114, every one with its items, payloads on the types that carry them.
std::unique_ptr<CRecordBatch> MakeCommandBatch();
// Full device statuses with several channels, ports, engines and recordings.
std::unique_ptr<CRecordBatch> MakeStatusBatch();

} // namespace tvx::test
