// The server program's TLS identity for tests: a key and certificate made once (tests/tools/data),
// placed where the program looks for its own (the users file's folder), private to the owner. A
// start without it generates a 4,096-bit key, one to two seconds of CPU and far more on a busy
// machine, which no test but the one about generating needs. Any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tvx::test
{

inline void PlaceServerIdentity(const std::string& Folder)
{
    for (const char* szName : {"server-cert.pem", "server-key.pem"})
    {
        const std::string Target = Folder + "/" + szName;
        std::filesystem::copy_file(std::string(TVX_TEST_DATA_DIR) + "/" + szName, Target,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(Target.c_str(), 0600);
    }
}

} // namespace tvx::test
