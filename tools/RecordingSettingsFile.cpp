/*
 * Load fetches the text through CPrivateFile and passes it to LoadText, which parses and checks
 * it. Both report failure through the same Error string.
 */
#include "RecordingSettingsFile.h"

#include "PrivateFile.h"
#include "foundation/XmlDocument.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

bool CRecordingSettingsFile::Load(const std::string& Path, CMediaRecorderConfiguration& Configuration,
                                  std::string& Error)
{
    std::string Text;
    // A failed read skips the parsing, so Error keeps the read's reason.
    const bool bLoaded = CPrivateFile::Read(Path, MAX_FILE_SIZE, "an encryption key", Text, Error) &&
                         LoadText(Text, Path, Configuration, Error);
    CPrivateFile::Forget(Text);
    return bLoaded;
}

bool CRecordingSettingsFile::LoadText(const std::string& Text, const std::string& Name,
                                      CMediaRecorderConfiguration& Configuration, std::string& Error)
{
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
    if (!Root.IsValid())
    {
        Error = Name + ": is no well-formed XML";
        return false;
    }
    if (Root.GetNameView() != "tvx:MediaRecorderConfig")
    {
        Error = Name + ": its root element must be tvx:MediaRecorderConfig";
        return false;
    }
    // Parsed into a local object, so a refused file leaves the caller's configuration untouched;
    // the copy comes after the last check.
    CMediaRecorderConfiguration Read;
    Read.FromXML(Root);
    // Zero passes; only values below it are refused.
    if (Read.m_llFileSizeSplitThreshold < 0 || Read.m_iFileTimeSplitThreshold < 0 || Read.m_iBufferSize < 0 ||
        Read.m_iRecordingEventTime < 0)
    {
        Error = Name + ": a size, time or buffer setting is negative";
        return false;
    }
    Configuration = Read;
    return true;
}

} // namespace tvx
