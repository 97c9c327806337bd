// CMediaSectionExtractor: cuts a time section out of a stored recording into a recording of its own
// ("Section_hh_mm_ss_dddd_c" beside its source: media file, ".mif" index and ".mfd" description), so
// that it survives the removal of old files and can be fetched or played back by name, and fills
// the reply the manager sends: "New Media Section" (26) or "Media Section Not Found" (27).
//
// Contract: Extract answers false, with the reply untouched, when the command has neither a time
// text that parses nor a timestamp, or when the folder cannot be made (its Directory must stay below
// the storage root); otherwise true with a reply of type 26 or 27. The recordings of the folder are
// tried in name order ("tvx:DeviceID", channels and, with a time, start < time < end must match; a
// Name must equal the base name); the first that yields frames makes the section. The search finds
// the requested second in the index by interpolation (bracketing entries of equal seconds end it,
// the probe always stays between them); from the first frame of that second on, container files
// start at the first video key frame (index flag bit 0), raw files at the first switch point (bit
// 1), audio-only files at once. Frames are copied until NumberOfSeconds after the first copied
// one; FLV tag times are rewritten to start at 0, and the new index ends with an end record, so the
// section's summary lasts exactly the copied span; the section's files get that end as their last
// write time. Sources that a copy cannot keep readable are refused with a log and count as not
// found: encrypted recordings (their bytes are keyed by file offset), MP4 and AVI (their closing
// index structures would be missing). The files of an attempt that fails are removed again, and a
// section never replaces its own source.
//
// Threads: a static function without shared state; any thread.
#pragma once

#include <cstdint>

namespace tvx
{

class CMediaRecorderConfiguration;
class ILogger;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

class CMediaSectionExtractor
{
public:
    static bool Extract(const SCaptureDeviceCommand& Command,
                        const CMediaRecorderConfiguration& Configuration, SMonitorMessage& Reply,
                        ILogger* pLogger = nullptr);
};

} // namespace tvx
