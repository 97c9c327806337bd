/*
 * Opens the files of one recording and serves its frames from a cursor, m_uiPosition, that
 * sequential reading, seeking and time search share. Open takes the description first, since it
 * supplies the media extension, the key and the bit rates, then the index, whose kind decides
 * where records lie and whether their times can be used. Each read fetches an index record, checks
 * its offset and size against the media file, loads the bytes into one reused buffer and undoes
 * the XOR there. While a recording still grows, a recount of the index makes its new records
 * reachable.
 */
#include "recording/PlaybackRecording.h"

#include <algorithm>

#include "foundation/ByteOrder.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "recording/FileNameClassifiers.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{
namespace
{

constexpr int LOG_WARNING = 2;
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int32_t END_RECORD_TYPE = 8;

// Only the first direct child of that name is considered, so a later duplicate is ignored. False
// means either no such child or a failed GetText.
bool ChildText(const XmlElement& Root, const char* szName, std::wstring& wsText)
{
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        if (Child.GetNameView() == szName)
        {
            return Child.GetText(wsText);
        }
    }
    return false;
}

// A missing child comes back as a default element, which the caller has to test with IsValid
// before use.
XmlElement FindChild(const XmlElement& Root, const char* szName)
{
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        if (Child.GetNameView() == szName)
        {
            return Child;
        }
    }
    return XmlElement();
}

} // namespace

CPlaybackRecording::CPlaybackRecording() = default;

CPlaybackRecording::~CPlaybackRecording()
{
    Close();
}

ILogger* CPlaybackRecording::GetLogger() const
{
    return m_pLogger != nullptr ? m_pLogger : GetProcessLogger();
}

// Closes the two files only; position, counts and description keep their values.
void CPlaybackRecording::Close()
{
    m_IndexFile.Close();
    m_MediaFile.Close();
}

// The steps build on each other: the description gives the media extension, the index gives the
// kind and count that ReadEntry and the time lookups need. After a false return, files already
// opened stay open until the next Open, Close or destruction.
bool CPlaybackRecording::Open(const std::wstring& wsFolder, const std::wstring& wsName,
                              const SRecorderEncryptionSettings* pEncryption)
{
    TVX_STATE_SCOPE("PlA::Init");
    Close();
    // Tested before the name is joined to any path, because a separator in it would lead out of
    // the folder.
    if (!CRecordingFiles::IsPlainFileName(wsName))
    {
        return false;
    }
    m_wsFolder = wsFolder;
    if (m_wsFolder.empty() || m_wsFolder.back() != GetPathSeparator())
    {
        m_wsFolder += GetPathSeparator();
    }
    m_wsName = wsName;
    if (!ReadDescription(pEncryption) || !OpenIndexFile())
    {
        return false;
    }
    ReadHeaderFile();
    const std::wstring wsMediaPath = m_wsFolder + m_wsName + m_Description.m_wsMediaFileExtension;
    if (!m_MediaFile.Open(wsMediaPath.c_str(), efomRead, true))
    {
        return false;
    }
    m_uiMediaFileSize = static_cast<uint64_t>(std::max<int64_t>(0, m_MediaFile.GetSize()));
    SMediaIndexEntry Entry;
    // The last record is read before the first so that Entry holds record 0 afterwards, which the
    // header fallback below relies on. A failure here does not fail Open, while an unreadable
    // record 0 does.
    if (m_uiFrameCount > 1 && ReadEntry(m_uiFrameCount - 1, Entry))
    {
        m_uiLastFrameTime = Entry.m_uiTime;
    }
    if (!ReadEntry(0, Entry))
    {
        return false;
    }
    m_uiFirstFrameTime = Entry.m_uiTime;
    m_uiPosition = 0;
    // With a first frame at offset 40, bytes 0 to 39 become the header. Offset 0 means there is
    // none, and the limits are checked before the resize so that a wild offset cannot cause a huge
    // allocation.
    if (m_HeaderBytes.empty() && Entry.m_uiFileOffset > 0 && Entry.m_uiFileOffset <= MAX_HEADER_SIZE &&
        Entry.m_uiFileOffset <= m_uiMediaFileSize)
    {
        // No ".header": the codec header is what the media file holds before its first frame.
        m_HeaderBytes.resize(static_cast<size_t>(Entry.m_uiFileOffset));
        const int32_t iWanted = static_cast<int32_t>(m_HeaderBytes.size());
        if (m_MediaFile.SetPosition(0) && m_MediaFile.Read(m_HeaderBytes.data(), iWanted) == iWanted)
        {
            // These bytes come from the media file, so they carry its XOR, starting at the first
            // key byte. The content of a ".header" file is used as read.
            Deobfuscate(m_HeaderBytes.data(), static_cast<uint32_t>(iWanted), 0);
        }
        else
        {
            // A short read drops the header completely; Open still succeeds without one.
            m_HeaderBytes.clear();
        }
    }
    return true;
}

// LocalDevice, DeviceID and Encryption may be absent and then keep their defaults. A missing or
// unusable extension, starting time, needed key or bit rate ends the method at once, with
// m_Description partly filled.
bool CPlaybackRecording::ReadDescription(const SRecorderEncryptionSettings* pEncryption)
{
    TVX_STATE_SCOPE("PlA::RMFD");
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromFile((m_wsFolder + m_wsName + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    m_Description = SMediaFileDescription();
    bool bLocal = false;
    if (Root.GetAttributeBool(L"tvx:LocalDevice", bLocal))
    {
        m_Description.m_bLocalDevice = bLocal;
    }
    std::wstring wsText;
    // Only a plain extension is joined to the folder.
    if (!ChildText(Root, "tvx:MediaFileExtension", wsText) || !IsPlainMediaExtension(wsText))
    {
        return false;
    }
    m_Description.m_wsMediaFileExtension = wsText;
    if (ChildText(Root, "tvx:DeviceID", wsText))
    {
        // Text that does not start with a number gives 0 and is not treated as an error.
        m_Description.m_iDeviceID = static_cast<int32_t>(std::wcstol(wsText.c_str(), nullptr, 10));
    }
    if (!ChildText(Root, "tvx:StartingTime", wsText) ||
        !ParseDateTime(wsText, m_Description.m_StartingTime) ||
        !LocalDateTimeToFileTime(m_Description.m_StartingTime, m_uiStartingFileTime))
    {
        return false;
    }
    const XmlElement Encryption = FindChild(Root, "tvx:Encryption");
    bool bEncrypted = false;
    if (Encryption.IsValid())
    {
        Encryption.GetAttributeBool(L"tvx:Enable", bEncrypted);
    }
    m_Description.m_bEncryption = bEncrypted;
    m_sKey.clear();
    if (bEncrypted)
    {
        // Without an enabled, non-empty key the open fails here; otherwise playback would deliver
        // scrambled frames.
        if (pEncryption == nullptr || !pEncryption->m_bEnable)
        {
            return false;
        }
        m_sKey = WideToUtf8(pEncryption->m_wsKey);
        if (m_sKey.empty())
        {
            return false;
        }
    }
    m_Description.m_bHasAudio = m_Description.m_AudioChannel.FromXML(Root);
    m_Description.m_bHasVideo = m_Description.m_VideoChannel.FromXML(Root);
    if (m_Description.m_bHasVideo)
    {
        m_iVideoFrameRate = m_Description.m_VideoChannel.m_iFrameRate;
        m_iVideoBitRate = m_Description.m_VideoChannel.m_iBitrate;
    }
    if (m_Description.m_bHasAudio)
    {
        m_iAudioBitRate = m_Description.m_AudioChannel.m_iBitrate;
    }
    // Added in 64 bits so that two large 32-bit rates cannot overflow. The sum is the divisor
    // below, hence the refusal of 0.
    const int64_t iTotal = static_cast<int64_t>(m_iAudioBitRate) + m_iVideoBitRate;
    if (iTotal <= 0)
    {
        return false;
    }
    // 32,768 bytes are 262,144 bits. At 2,000,000 bit/s this gives 131,072 microseconds; at
    // 128,000 bit/s it would give 2,048,000 and is capped at 1,000,000.
    m_uiLead = std::min<uint64_t>(MICROSECONDS_PER_SECOND, 262144000000ULL / static_cast<uint64_t>(iTotal));
    return true;
}

// The ".index" file is tried only when the ".mif" cannot be opened. A ".mif" that opens but is too
// short for its four-byte kind, or names another kind, fails without that fallback.
bool CPlaybackRecording::OpenIndexFile()
{
    TVX_STATE_SCOPE("PlA::OIF");
    m_wsIndexPath = m_wsFolder + m_wsName + L".mif";
    if (m_IndexFile.Open(m_wsIndexPath.c_str(), efomRead, true))
    {
        uint8_t Kind[4];
        if (m_IndexFile.Read(Kind, 4) != 4)
        {
            return false;
        }
        m_iIndexKind = static_cast<int32_t>(ReadUInt32LE(Kind));
        if (m_iIndexKind != emikTimed && m_iIndexKind != emikTimedWithFlags)
        {
            return false;
        }
    }
    else
    {
        m_wsIndexPath = m_wsFolder + m_wsName + L".index";
        if (!m_IndexFile.Open(m_wsIndexPath.c_str(), efomRead, true))
        {
            return false;
        }
        m_iIndexKind = emikUntimed;
    }
    uint64_t uiLastWrite = 0;
    if (GetFileTimes(m_wsIndexPath.c_str(), nullptr, nullptr, &uiLastWrite))
    {
        FileTimeToLocalDateTime(uiLastWrite, m_IndexFileTime);
    }
    // A negative size is taken as 0, since the cast to unsigned would otherwise turn it into an
    // enormous count.
    const uint64_t uiCount = GetMediaIndexEntriesCount(
        m_iIndexKind, static_cast<uint64_t>(std::max<int64_t>(0, m_IndexFile.GetSize())));
    // Frame numbers are 32 bits wide, so the count is capped, not truncated.
    m_uiFrameCount = static_cast<uint32_t>(std::min<uint64_t>(uiCount, UINT32_MAX));
    return true;
}

// Reports no failure: a missing, empty, oversized or incompletely read file leaves m_HeaderBytes
// empty, and that emptiness sends Open to the start of the media file.
void CPlaybackRecording::ReadHeaderFile()
{
    TVX_STATE_SCOPE("PlA::RHF");
    m_HeaderBytes.clear();
    CFileAccess Header;
    if (!Header.Open((m_wsFolder + m_wsName + L".header").c_str(), efomRead, false))
    {
        return;
    }
    const int64_t iSize = Header.GetSize();
    if (iSize <= 0 || iSize > MAX_HEADER_SIZE)
    {
        return;
    }
    m_HeaderBytes.resize(static_cast<size_t>(iSize));
    if (Header.Read(m_HeaderBytes.data(), static_cast<int32_t>(iSize)) != static_cast<int32_t>(iSize))
    {
        m_HeaderBytes.clear();
    }
}

// Moves the index file's own position but not m_uiPosition, so records can be read in any order
// without disturbing playback. Offsets above INT64_MAX are refused because SetPosition takes a
// signed value.
bool CPlaybackRecording::ReadEntry(uint32_t uiNumber, SMediaIndexEntry& Entry)
{
    Entry.Clear();
    Entry.m_iKind = m_iIndexKind;
    const uint64_t uiOffset = GetMediaIndexEntryOffset(m_iIndexKind, uiNumber);
    return uiOffset <= INT64_MAX && m_IndexFile.SetPosition(static_cast<int64_t>(uiOffset)) &&
           Entry.Read(&m_IndexFile);
}

// XORs with the repeating key, whose phase follows from the absolute offset in the media file, so
// a frame can be decoded without the ones before it. With a 5-byte key and offset 12, decoding
// starts at key byte 2. The early return also keeps the modulo from dividing by zero.
void CPlaybackRecording::Deobfuscate(uint8_t* pBytes, uint32_t uiCount, uint64_t uiOffset) const
{
    TVX_STATE_SCOPE("PlA::Dec");
    if (m_sKey.empty())
    {
        return;
    }
    const size_t iLength = m_sKey.size();
    size_t iKey = static_cast<size_t>(uiOffset % iLength);
    for (uint32_t i = 0; i < uiCount; ++i)
    {
        pBytes[i] ^= static_cast<uint8_t>(m_sKey[iKey]);
        if (++iKey == iLength)
        {
            iKey = 0;
        }
    }
}

// The frame count itself is refused too, so on an empty index even frame 0 fails.
bool CPlaybackRecording::SetPosition(uint32_t uiFrame)
{
    if (uiFrame >= m_uiFrameCount)
    {
        return false;
    }
    m_uiPosition = uiFrame;
    return true;
}

// Times are compared in whole seconds. With a first frame at 1,500,000 microseconds and iSeconds
// 3, the target is second 4: a frame at 3,900,000 is passed over and one at 4,000,000 is taken.
bool CPlaybackRecording::FindTime(int32_t iSeconds)
{
    TVX_STATE_SCOPE("PlA::FdTm");
    if (iSeconds < 0 || !IsTimed())
    {
        return false;
    }
    if (iSeconds == 0 || m_uiFrameCount < 2)
    {
        return SetPosition(0);
    }
    const uint64_t uiFirst = m_uiFirstFrameTime / MICROSECONDS_PER_SECOND;
    const uint64_t uiTarget = uiFirst + static_cast<uint64_t>(iSeconds);
    // Past this test the last record is known to reach the target, so the search needs no "not
    // found" case.
    if (uiTarget > m_uiLastFrameTime / MICROSECONDS_PER_SECOND)
    {
        return false;
    }
    // The first record whose whole second reaches the target; the records' times never fall.
    uint32_t uiLow = 0;
    uint32_t uiHigh = m_uiFrameCount - 1;
    // Each step reads one record from disk, about 17 for 100,000 frames. The middle stays a
    // candidate when it reaches the target and is excluded when it falls short; a failed read
    // leaves the position as it was.
    while (uiLow < uiHigh)
    {
        const uint32_t uiMiddle = uiLow + (uiHigh - uiLow) / 2;
        SMediaIndexEntry Entry;
        if (!ReadEntry(uiMiddle, Entry))
        {
            return false;
        }
        if (Entry.m_uiTime / MICROSECONDS_PER_SECOND < uiTarget)
        {
            uiLow = uiMiddle + 1;
        }
        else
        {
            uiHigh = uiMiddle;
        }
    }
    return SetPosition(uiLow);
}

// Only a delivered or a skipped frame moves the position. After "index ends" or a failed read the
// next call tries the same record again, which is how a growing recording is picked up.
int32_t CPlaybackRecording::ReadNextFrame(SPlaybackFrame& Frame)
{
    TVX_STATE_SCOPE("PA::RNF");
    SMediaIndexEntry Entry;
    if (m_uiPosition >= m_uiFrameCount || !ReadEntry(m_uiPosition, Entry))
    {
        return eprrIndexEnds;
    }
    Frame = SPlaybackFrame();
    Frame.m_iType = Entry.m_iType;
    Frame.m_uiTime = Entry.m_uiTime;
    Frame.m_uiOffset = Entry.m_uiFileOffset;
    Frame.m_uiNumber = m_uiPosition;
    if (Entry.m_iType == END_RECORD_TYPE)
    {
        // The position stays on the end record, so further calls give the same answer until a
        // seek.
        return eprrEnd;
    }
    uint64_t uiSize = Entry.m_uiSize;
    if (m_iIndexKind == emikUntimed)
    {
        // Untimed records carry no size: the distance to the next record or to the media's end.
        SMediaIndexEntry Next;
        if (m_uiPosition + 1 < m_uiFrameCount)
        {
            if (!ReadEntry(m_uiPosition + 1, Next))
            {
                return eprrIndexEnds;
            }
            // Offsets 500 and 1200 give a size of 700. If the offsets run backwards the
            // subtraction would wrap, so a size that no file can hold is set instead and the check
            // below skips the record.
            if (Next.m_uiFileOffset < Entry.m_uiFileOffset)
            {
                uiSize = UINT64_MAX;
            }
            else
            {
                uiSize = Next.m_uiFileOffset - Entry.m_uiFileOffset;
            }
        }
        else
        {
            uiSize = m_uiMediaFileSize >= Entry.m_uiFileOffset ? m_uiMediaFileSize - Entry.m_uiFileOffset
                                                               : UINT64_MAX;
        }
    }
    // This sum may wrap for extreme values; it only decides whether to measure the file again, not
    // whether the frame is accepted.
    if (Entry.m_uiFileOffset + uiSize > m_uiMediaFileSize || Entry.m_uiFileOffset > m_uiMediaFileSize)
    {
        // The media file may have grown since it was measured.
        const int64_t iSize = m_MediaFile.GetSize();
        m_uiMediaFileSize = static_cast<uint64_t>(std::max<int64_t>(0, iSize));
    }
    // Testing the offset first keeps the subtraction from going below zero. In a media file of
    // 1000 bytes, a 200-byte frame at offset 900 is skipped because only 100 bytes remain.
    if (Entry.m_uiFileOffset > m_uiMediaFileSize || uiSize > m_uiMediaFileSize - Entry.m_uiFileOffset ||
        uiSize > MAX_FRAME_SIZE)
    {
        LogFormatted(GetLogger(), LOG_WARNING,
                     "Playback of %ls skips frame %u: %llu bytes at offset %llu do not fit the media file "
                     "(%llu bytes) or the largest frame (%u bytes)",
                     m_wsName.c_str(), m_uiPosition, static_cast<unsigned long long>(uiSize),
                     static_cast<unsigned long long>(Entry.m_uiFileOffset),
                     static_cast<unsigned long long>(m_uiMediaFileSize), MAX_FRAME_SIZE);
        // Without this step the next call would meet the same bad record again and playback would
        // never get past it.
        ++m_uiPosition;
        return eprrSkipped;
    }
    Frame.m_uiSize = static_cast<uint32_t>(uiSize);
    // The buffer grows to the largest frame seen and is then reused. Growing may move it, which
    // invalidates the m_pData of an earlier frame.
    if (m_FrameBuffer.size() < uiSize)
    {
        m_FrameBuffer.resize(static_cast<size_t>(uiSize));
    }
    const int32_t iWanted = static_cast<int32_t>(uiSize);
    // A frame of size 0 needs no file access and is delivered with no bytes.
    if (iWanted > 0 && (!m_MediaFile.SetPosition(static_cast<int64_t>(Entry.m_uiFileOffset)) ||
                        m_MediaFile.Read(m_FrameBuffer.data(), iWanted) != iWanted))
    {
        return eprrReadFailed;
    }
    Deobfuscate(m_FrameBuffer.data(), Frame.m_uiSize, Entry.m_uiFileOffset);
    Frame.m_pData = m_FrameBuffer.data();
    ++m_uiPosition;
    return eprrFrame;
}

// A record that cannot be read looks the same as none; both outputs are then left untouched.
bool CPlaybackRecording::PeekNextRecord(int32_t& iType, uint64_t& uiTime)
{
    SMediaIndexEntry Entry;
    if (m_uiPosition >= m_uiFrameCount || !ReadEntry(m_uiPosition, Entry))
    {
        return false;
    }
    iType = Entry.m_iType;
    uiTime = Entry.m_uiTime;
    return true;
}

// Position and first frame time are kept, so reading resumes at the record where the index had
// ended.
bool CPlaybackRecording::CheckGrowth()
{
    TVX_STATE_SCOPE("PA::CCF");
    const uint64_t uiCount = GetMediaIndexEntriesCount(
        m_iIndexKind, static_cast<uint64_t>(std::max<int64_t>(0, m_IndexFile.GetSize())));
    const uint32_t uiFrames = static_cast<uint32_t>(std::min<uint64_t>(uiCount, UINT32_MAX));
    if (uiFrames == m_uiFrameCount)
    {
        return false;
    }
    m_uiFrameCount = uiFrames;
    // The media size is taken again together with the count, as new records point beyond the old
    // end.
    m_uiMediaFileSize = static_cast<uint64_t>(std::max<int64_t>(0, m_MediaFile.GetSize()));
    SMediaIndexEntry Entry;
    // FindTime uses the last frame's time as its upper bound, so updating it makes the added
    // seconds reachable.
    if (IsTimed() && m_uiFrameCount > 0 && ReadEntry(m_uiFrameCount - 1, Entry))
    {
        m_uiLastFrameTime = Entry.m_uiTime;
    }
    return true;
}

// In a timed index a gap of 40,000 at speed 2 becomes 20,000, while a gap above one second is cut
// to one second whatever the speed. In an untimed index the speed is not applied: video at 25
// frames per second gives 40,000, and 1,000 bytes at 64,000 bit/s give 125,000.
uint64_t CPlaybackRecording::GetSleepTimeMicroseconds(int32_t iType, uint64_t uiTime0, uint64_t uiTime1,
                                                      uint32_t uiSize) const
{
    TVX_STATE_SCOPE("PlA::GSTMS");
    if (IsTimed())
    {
        // Equal or backward times mean no wait; the unsigned difference would otherwise wrap to a
        // huge value.
        if (uiTime1 <= uiTime0)
        {
            return 0;
        }
        if (uiTime1 - uiTime0 <= MICROSECONDS_PER_SECOND)
        {
            return static_cast<uint64_t>(static_cast<double>(uiTime1 - uiTime0) / m_dSpeed);
        }
        return MICROSECONDS_PER_SECOND;
    }
    int32_t iBitRate = 0;
    if (iType == 1 || iType == 3)
    {
        // The frame rate takes precedence; the video bit rate serves only when no rate above 0 is
        // known.
        if (m_iVideoFrameRate > 0)
        {
            return MICROSECONDS_PER_SECOND / static_cast<uint64_t>(m_iVideoFrameRate);
        }
        iBitRate = m_iVideoBitRate;
    }
    else if (iType == 2 || iType == 4)
    {
        iBitRate = m_iAudioBitRate;
    }
    if (iBitRate > 0)
    {
        return static_cast<uint64_t>(uiSize) * 8000000ULL / static_cast<uint64_t>(iBitRate);
    }
    return MICROSECONDS_PER_SECOND;
}

bool CPlaybackRecording::SetSpeed(double dSpeed)
{
    // Written as a negation so that NaN is refused as well. The speed is a divisor in
    // GetSleepTimeMicroseconds and must stay above 0.
    if (!(dSpeed > 0))
    {
        return false;
    }
    m_dSpeed = dSpeed;
    return true;
}

} // namespace tvx
