// IMultiPathOrderHandler: what a multi-path ordered walk (CMultiPathOrderedWalk) calls for the
// directories and files it meets.
//
// Contract: FilterDirectory is called once when a directory is expanded, with its group number;
// clearing bEnter leaves its content out of the walk. OnDirectory is called when the walk leaves a
// directory (after its content), OnFile for each listed file. Setting bStop ends the current run of
// the walk; the walk resumes from the same place on its next run.
//
// Threads: called on the thread running the walk.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class IMultiPathOrderHandler
{
public:
    virtual void FilterDirectory(const std::wstring& wsPath, bool& bStop, int32_t iGroup, bool& bEnter) = 0;
    virtual void OnDirectory(const std::wstring& wsPath, bool& bStop) = 0;
    virtual void OnFile(const std::wstring& wsPath, bool& bStop) = 0;

protected:
    virtual ~IMultiPathOrderHandler() = default;
};

} // namespace tvx
