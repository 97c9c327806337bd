// CFileFormatStreamWriter: the base of the recording file writers. It owns what every format
// shares: the media file and its frame index ".mif" side by side from one base path, one index
// record per element written and the end record at close, the optional XOR obfuscation of every
// media byte with a repeating key, the ".sig" signature of the finished file, the interleaving of
// audio and video by time through a pending buffer, the stream headers fetched from the manager,
// and the split of AAC audio payloads into ADTS frames. Subclasses add the container format.
//
// Contract: the recorder drives a writer file by file: Create, SetManager, SetStream, the sign flag
// and SetSigningKey, SetEncryption, the channel descriptors, Prepare, WriteFileHeader, then per
// packet the current type, time and flags followed by Write, and finally CloseFile (or
// SignalEndOfStream). Index records are 25 bytes (time since the file's first element, offset,
// size, flags bit 0 for packet flag 0x08 and bit 1 for 0x10, type); the end record (type 8) carries
// the end of the media data. An element's record reaches the ".mif" only once its bytes are in
// the media file, so the index never points past the media's end. Index records reach the ".mif"
// in writes of up to 4 KB or one second of media time, and all of them at close. Media bytes are
// gathered in memory (up to 64 KiB; a larger element is written at once) and reach the file before
// any index record is written, before any move or read of the media file and at close: a reader of
// a file being recorded finds every element its index lists, and many small elements cost one
// system call. The media file's position is followed in memory. A gathered write that fails counts
// as a write failure when it happens (at a later element, or at close), and the records of the
// elements that did not arrive are dropped. The XOR rule: the byte at offset x is stored as plain
// XOR key[x mod L]; the index and ".sig" files are never obfuscated. XOR is
// obfuscation, not encryption: the key is a secret all the same and is never logged.
//
// The signature covers the finished media file as a reader finds it (its plain bytes, the XOR
// undone), hashed once in order: while the file is written front to back the digest follows the
// writes; a format that rewrites bytes in place (a header filled in at close) gets the whole file
// hashed again at close. Signing needs a key text (SetSigningKey); without one no ".sig" is made.
// The signature is tamper evidence only (see security/MediaFileSignature.h).
//
// Threads: no lock; one thread at a time (the recorder serialises every call).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/StreamInterfaces.h"
#include "records/ChannelDescriptors.h"

namespace tvx
{

class CSafeStreamBuffer;
class IRecordingStreamSource;
struct SMediaSignatureContext;

enum ERecordingPacketType : int32_t
{
    erptVideo = 1,
    erptAudio = 2,
    erptEndOfFile = 8,
};

constexpr int32_t RECORDING_FLAG_KEY_FRAME = 0x08;
constexpr int32_t RECORDING_FLAG_SWITCH_POINT = 0x10;
constexpr int32_t RECORDING_PENDING_BUFFER_SIZE = 1048576;
constexpr int32_t RECORDING_PENDING_ENTRY_HEAD_SIZE = 16;

class CFileFormatStreamWriter : public IStreamWriter
{
public:
    CFileFormatStreamWriter();
    CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
    CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

    // IStreamWriter: slot 0 is each format's; the end of the stream closes the file.
    int Write(const void* pData, int iSize) override = 0;
    void SignalEndOfStream() override;
    // A packet released in time order; the base ignores it.
    virtual void WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                                 int32_t iFlags);
    virtual bool WriteFileHeader() = 0;
    virtual void CloseFile();

    bool Create(const std::wstring& wsBasePath, const std::wstring& wsMediaExtension,
                const std::wstring& wsIndexExtension);
    void SetManager(IRecordingStreamSource* pManager);
    void SetStream(int32_t iDeviceID, int32_t iAudioChannelIndex, int32_t iVideoChannelIndex);
    void SetEncryption(bool bEnable, const std::wstring& wsKey);
    // The signing key text (a per-install setting without a built-in value).
    void SetSigningKey(const std::string& sKeyText) { m_sSigningKeyText = sKeyText; }
    void Prepare();
    bool IsOpen() const { return m_MediaFile.IsOpen(); }
    uint64_t GetPosition();
    // Time of the file's first element; 0 before one was written.
    uint64_t GetStartTime() const { return m_uiStartTime; }

    // Per-file and per-packet values the recorder sets directly.
    int32_t m_iFileType = 0;
    bool m_bSign = false;
    int32_t m_iCurrentType = 0;
    uint64_t m_uiCurrentTime = 0;
    int32_t m_iCurrentFlags = 0;
    SVideoChannelDescriptor m_VideoDescriptor;
    SAudioChannelDescriptor m_AudioDescriptor;
    // Media writes that wrote fewer bytes than asked; the recorder closes the file when not 0.
    int32_t m_iWriteFailures = 0;

protected:
    ~CFileFormatStreamWriter() override;

    int32_t WriteMediaFile(const void* pData, int32_t iSize);
    int32_t ReadMediaFile(void* pBuffer, int32_t iSize);
    bool SetPosition(uint64_t uiPosition);
    // Appends one element to the media file and, once all its bytes are there, its index record;
    // answers the bytes written (pbIndexed: whether the record was kept too). A write that fails
    // leaves no record of the element.
    int32_t WriteIndexedElement(const void* pData, int32_t iSize, int32_t iType, int32_t iPacketFlags,
                                uint64_t uiTime, bool* pbIndexed = nullptr);
    // Adds the index record of an element whose bytes were written from uiOffset on.
    bool WriteIndexRecord(int32_t iType, int32_t iPacketFlags, uint64_t uiOffset, uint64_t uiTime,
                          uint32_t uiSize);
    void CloseIndexFile();
    // Writes the index records kept in memory; a reader of the ".mif" calls it first.
    bool FlushIndexRecords();
    // Fetches the missing stream headers; false while one is missing. Audio without a decoder
    // configuration (anything but AAC) needs none when bAudioHeaderOnlyForAac is set.
    bool ValidateMP4HeadersAvailability(bool bAudioHeaderOnlyForAac = false);
    void DelayChannelPacketByTime(const void* pData, int32_t iSize);
    void FlushDelayedPackets();
    void WriteInterleavedPacket(const void* pData, int32_t iSize);
    void Reset();

    IRecordingStreamSource* m_pManager = nullptr;
    std::string m_sXorKey;
    // The key repeated to at least 4 KiB, a whole number of keys.
    std::string m_sXorKeyRun;
    int32_t m_iDeviceID = 0;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iVideoChannelIndex = -1;
    int32_t m_iKeyLength = 0;
    int32_t m_iKeyPosition = 0;
    bool m_bEncrypt = false;
    bool m_bAudioHeaderPresent = true;
    bool m_bVideoHeaderPresent = true;
    CFileAccess m_MediaFile;
    CMemBlockPtr m_XorScratch;
    CFileAccess m_IndexFile;
    std::wstring m_wsBasePath;
    std::wstring m_wsIndexPath;
    int32_t m_iPendingType = 0;
    uint64_t m_uiStartTime = 0;
    CSafeStreamBuffer* m_pPendingBuffer = nullptr;
    CMemBlockPtr m_AudioStreamHeader;
    CMemBlockPtr m_VideoStreamHeader;
    int32_t m_iElementsWritten = 0;
    int32_t m_iVideoSeen = 0;
    int32_t m_iVideoWritten = 0;
    int32_t m_iAudioSeen = 0;
    int32_t m_iAudioWritten = 0;
    int32_t m_iAudioFrameDuration = 0;
    int32_t m_iVideoFrameDuration = 0;
    int32_t m_iAudioHeaderSize = 0;
    int32_t m_iVideoHeaderSize = 0;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    bool m_bInterleave = false;
    bool m_bFormatHeadersWritten = false;

private:
    // Hashes the whole media file from its start when the writes did not run front to back.
    bool RehashMediaFileForSignature();
    void FinishSignature();
    // Hands one pending entry's packet to WriteDataPacket; false (buffer reset) for a bad size.
    bool ReleaseHeadEntry(const char* szDirection);

    SMediaSignatureContext* m_pSignatureContext = nullptr;
    std::string m_sSigningKeyText;
    // Bytes of the media file hashed so far, front to back; false once a write went elsewhere.
    uint64_t m_uiSignedLength = 0;
    bool m_bSignedInOrder = true;
    // The media file's position, followed through every write, read and move.
    uint64_t m_uiMediaPosition = 0;
    // Media bytes not yet written (already obfuscated), which go to the file before any record
    // that lists them.
    std::unique_ptr<uint8_t[]> m_pMediaGather;
    size_t m_nMediaGathered = 0;
    std::vector<uint8_t> m_IndexBuffer;
    // The end in the media file of the element of each record in m_IndexBuffer.
    std::vector<uint64_t> m_IndexRecordEnds;
    uint64_t m_uiIndexBufferStartTime = 0;

    void ReadMediaFilePosition();
    void ObfuscateInto(uint8_t* pDestination, const uint8_t* pPlain, int32_t iSize);
    // Writes the gathered media bytes; false (a write failure) when they did not all arrive.
    bool FlushMediaBytes();
    // After a short media write: the position and the key follow the file, the records of elements
    // that did not arrive are dropped.
    void MediaWriteFailed();
};

} // namespace tvx
