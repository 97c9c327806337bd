// CMultiPathOrderedWalk: walks several root folders together in name order, so that folders of
// the same name under different roots (the same day folder of every device) are visited in one
// step and their files are met oldest name first across all roots.
//
// Contract: Start pushes the roots (unexpanded, group 0) and expands them: their files and their
// directories are sorted by name, descending, and pushed with the files below, so the smallest
// directory name is on top and the roots' own files come last. Step takes the top element: a file
// goes to OnFile, an expanded directory to OnDirectory (both then popped); an unexpanded directory
// is expanded together with every unexpanded directory directly below it of the same group and
// name, and all their children are pushed as one list sorted descending, files and directories
// mixed, with new group numbers (files m+1, directories m+2). Only regular files and directories
// are listed; symbolic links are neither, so the walk never leaves its roots through one.
//
// Threads: one thread at a time; the state survives between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

class IMultiPathOrderHandler;

class CMultiPathOrderedWalk
{
public:
    enum EElementKind : int32_t
    {
        eekFile = 1,
        eekDirectory = 2,
        eekExpandedDirectory = 3,
    };

    struct SElement
    {
        EElementKind m_eKind;
        int32_t m_iGroup;
        std::wstring m_wsParent;
        std::wstring m_wsName;

        std::wstring GetFullPath() const;
    };

    bool IsEmpty() const { return m_Stack.empty(); }
    void Clear();
    // Starts a new walk over the roots (trailing separators removed).
    void Start(IMultiPathOrderHandler& Handler, const std::vector<std::wstring>& Roots, bool& bStop);
    // One step; false when the stack was empty.
    bool Step(IMultiPathOrderHandler& Handler, bool& bStop);
    // Steps until the stack is empty or bStop is set.
    void Run(IMultiPathOrderHandler& Handler, bool& bStop);
    const std::vector<SElement>& GetStack() const { return m_Stack; }

private:
    // Expands one directory element in place and appends its children to the lists.
    void Expand(IMultiPathOrderHandler& Handler, SElement& Element, bool& bStop, int32_t iFileGroup,
                int32_t iDirectoryGroup, std::vector<SElement>& Files, std::vector<SElement>& Directories);

    int32_t m_iGroupCounter = 0;
    std::vector<SElement> m_Stack;
};

} // namespace tvx
