// CUserDataProtection: this system's per-user protection of stored secrets (the control's stored
// "Password"). A random 256-bit key lives in "protection.key" in the user's configuration folder,
// mode 0600; a protected text is "TVXP1:" and the Base64 form of a 12-byte random nonce, the
// AES-256-GCM cipher text of the UTF-8 secret and the 16-byte tag.
//
// Contract: Protect makes the key on first use (and the folder, mode 0700); a key file that others
// may read or write, or that does not hold exactly 32 bytes, is refused and nothing is protected.
// Unprotect answers false for any text not made with this key (wrong form, changed bytes, another
// user's key), leaving the output empty. Neither logs the secret.
//
// Threads: any; two processes making the key at once agree on the one written first.
#pragma once

#include <string>

namespace tvx
{

class CUserDataProtection
{
public:
    static constexpr size_t KEY_SIZE = 32;
    static constexpr size_t NONCE_SIZE = 12;
    static constexpr size_t TAG_SIZE = 16;
    // Far above any password; bounds what Unprotect decodes.
    static constexpr size_t MAX_PROTECTED_LENGTH = 64 * 1024;

    // An empty folder means GetUserConfigDirectory().
    explicit CUserDataProtection(std::string Directory = "");

    bool Protect(const std::wstring& Secret, std::wstring& Protected, std::string* pReason = nullptr);
    bool Unprotect(const std::wstring& Protected, std::wstring& Secret, std::string* pReason = nullptr);
    std::string GetKeyPath() const { return m_Directory + "/protection.key"; }

private:
    bool LoadKey(bool bCreate, unsigned char (&abyKey)[KEY_SIZE], std::string* pReason);

    std::string m_Directory;
};

} // namespace tvx
