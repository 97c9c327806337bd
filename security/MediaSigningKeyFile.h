// CMediaSigningKeyFile: the per-install key of the media-file signature. The key text is a setting
// without a built-in value: on first start 31 lower-case letters and digits are drawn from the
// system's strong random source into a file of mode 0600; the public point that verifiers need is
// written beside it (the key path followed by ".pub", "x:y" in the signature's hexadecimal form).
//
// The signature it feeds is tamper evidence only (the curve's field is open to Weil-descent
// attacks): it shows a recording unchanged since this install signed it, not who recorded it.
//
// Contract: LoadOrCreate reads an existing key file, which must be a regular file that only its
// owner can read or write and must hold one key of the form above (a line end may follow); it
// refuses anything else without touching the file. A missing public point file is written again. A missing
// file is created exclusively (never replacing one made meanwhile), then the public point file is written
// (replaced) beside it. Nothing here logs the key.
//
// Threads: any thread; no state.
#pragma once

#include <string>

namespace tvx
{

constexpr size_t MEDIA_SIGNING_KEY_LENGTH = 31;

class CMediaSigningKeyFile
{
public:
    enum EResult : int
    {
        emskLoaded = 0,
        emskCreated = 1,
        emskUnsafeFile = 2, // readable or writable by others, or not a regular file
        emskMalformed = 3,  // not a key of the expected form
        emskFailed = 4,     // the file system or the random source failed
    };

    static EResult LoadOrCreate(const std::string& sKeyPath, std::string& sKeyText);
    // 31 characters from "0-9a-z"; false when the random source fails.
    static bool GenerateKeyText(std::string& sKeyText);
    static bool IsWellFormedKeyText(const std::string& sKeyText);
    static std::string GetPublicPointPath(const std::string& sKeyPath) { return sKeyPath + ".pub"; }
};

} // namespace tvx
