// Settings every test process runs with, made before any test starts and inherited by the programs
// the tests start: the engine's time server is on loopback, so that no engine a test assembles asks
// a name server or a time server beyond the machine. A setting already given is kept.
#include <cstdlib>

namespace TVX_FILE_LOCAL
{

struct STestProcessSettings
{
    STestProcessSettings() { setenv("TVX_TIME_SERVER", "127.0.0.1", 0); }
} g_TestProcessSettings;

} // namespace TVX_FILE_LOCAL
