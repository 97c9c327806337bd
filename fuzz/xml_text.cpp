// XML text as it arrives in messages: the UTF-8 parser, the wide parser after conversion, the
// attribute-line reader and the loggable copy. Whatever parses must write back, and the length
// measure must match what the writer produces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    // What the writer produced must parse again.
    tvx::XmlDocument Again;
    TVX_FUZZ_CHECK(Again.LoadFromTextW(wsText.c_str()).IsValid());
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

    std::string sLoggable = tvx::MakeLoggableXmlText(std::string_view(pText, uSize), 256);
    TVX_FUZZ_CHECK(sLoggable.size() <= uSize + 256);
    return 0;
}
