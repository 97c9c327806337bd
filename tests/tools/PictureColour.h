// The colour of a picture the container saved (its "snapshot" command), measured by an outside
// reader (tests/tools/png_colour.py, from the PNG layout): the mean of the picture's central
// quarter, compared with the colour a test video was made of.
//
// Threads: any (runs python3).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// Whether the picture's colour lies within the tolerance of (iRed, iGreen, iBlue) in each
// component; Measured gets the reader's line ("<width>x<height> <red> <green> <blue>").
inline bool PictureShowsColour(const std::string& Picture, int iRed, int iGreen, int iBlue, int iTolerance,
                               std::string& Measured)
{
    if (!std::filesystem::exists(Picture))
        return false;
    int iExit = -1;
    Measured = RunShell("python3 '" TVX_SOURCE_DIR "/tests/tools/png_colour.py' '" + Picture + "'", &iExit);
    int iWidth = 0;
    int iHeight = 0;
    int aiColour[3] = {-1, -1, -1};
    if (iExit != 0 || std::sscanf(Measured.c_str(), "%dx%d %d %d %d", &iWidth, &iHeight, &aiColour[0],
                                  &aiColour[1], &aiColour[2]) != 5)
        return false;
    return std::abs(aiColour[0] - iRed) <= iTolerance && std::abs(aiColour[1] - iGreen) <= iTolerance &&
           std::abs(aiColour[2] - iBlue) <= iTolerance;
}

} // namespace tvx::test
