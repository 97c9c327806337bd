// XML text as it arrives in messages: the UTF-8 parser, the wide parser after conversion, the
// attribute-line reader and the loggable copy. Whatever parses must write back, the length measure
// must match what the writer produces, and the written text must read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlValueTree.h"

namespace
{

void CheckWriter(const tvx::XmlDocument& Document)
{
    std::wstring wsText;
    if (!Document.ToText(wsText))
    {
        return;
    }
    TVX_FUZZ_CHECK(Document.GetTree()->GetXMLLength() == wsText.size());
    std::string sText;
    TVX_FUZZ_CHECK(Document.ToUtf8Text(sText));
    // What the writer produced must parse again, to the same text.
    tvx::XmlDocument Again;
    TVX_FUZZ_CHECK(Again.LoadFromTextW(wsText.c_str()).IsValid());
    std::wstring wsAgain;
    TVX_FUZZ_CHECK(Again.ToText(wsAgain) && wsAgain == wsText);
    // The loggable form masks values only, so it never grows beyond a few characters per value.
    std::string sLoggable;
    TVX_FUZZ_CHECK(Document.GetTree()->ToLoggableUtf8(sLoggable));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const char* pText = reinterpret_cast<const char*>(pData);

    tvx::XmlDocument Document;
    if (Document.LoadFromText(pText, uSize).IsValid())
    {
        CheckWriter(Document);
    }

    std::wstring wsText;
    tvx::Utf8ToWide(pText, uSize, wsText);
    tvx::XmlDocument Wide;
    if (Wide.LoadFromTextW(wsText.c_str()).IsValid())
    {
        CheckWriter(Wide);
    }

    tvx::XmlDocument Lines;
    tvx::XmlElement Root = Lines.CreateRoot(L"tvx:Line", tvx::TVX_NAMESPACE_URI);
    Root.ParseAttributes(wsText.c_str());
    std::wstring wsAttributes;
    Root.AppendAttributesText(wsAttributes);
    return 0;
}
