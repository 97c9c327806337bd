// CHeldMembers: the one ordered list of the objects an owner made for itself (its members), so that
// making a member is the only place that names it: letting go and counting follow from the list.
//
// Contract: Hold puts a new object into its slot (a pointer member of the owner) and appends the
// slot to the list; a null object is reported as a fatal program error naming the member and is not
// listed, unless the member is optional (HoldIfMade). A member is owned (Hold: deleted) or
// referenced (HoldReference: one reference taken when held, released when let go), with an
// optional step run on it just before it goes (closing a file, disconnecting). LetGoAll lets the
// members go in the reverse order of their making, so that a member may use the ones made before
// it for as long as it lives; each slot is cleared before its object goes, so a member that goes
// sees null in place of the ones already gone. CountHeld counts the listed slots that are not null.
// The slots belong to the owner and must outlive the list's last LetGoAll.
//
// Threads: the owner's; Hold and LetGoAll are not called while another thread uses the list.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/statereport/StateReport.h"

namespace tvx
{

class CHeldMembers
{
public:
    CHeldMembers() = default;
    ~CHeldMembers() { LetGoAll(); }
    CHeldMembers(const CHeldMembers&) = delete;
    CHeldMembers& operator=(const CHeldMembers&) = delete;

    // An owned member, deleted when let go. Answers whether it was made.
    template <class T>
    bool Hold(T*& rpSlot, std::type_identity_t<T>* pObject, const char* szName,
              std::type_identity_t<void (*)(T*)> pfnBeforeGoing = nullptr)
    {
        if (!CheckMade(pObject, szName))
        {
            return false;
        }
        Append(rpSlot, pObject, pfnBeforeGoing, [](T* pGoing) { delete pGoing; });
        return true;
    }

    // A referenced member: one reference is taken now and released when it is let go.
    template <class T>
    bool HoldReference(T*& rpSlot, std::type_identity_t<T>* pObject, const char* szName,
                       std::type_identity_t<void (*)(T*)> pfnBeforeGoing = nullptr)
    {
        if (!CheckMade(pObject, szName))
        {
            return false;
        }
        pObject->AddRef();
        Append(rpSlot, pObject, pfnBeforeGoing, [](T* pGoing) { pGoing->Release(); });
        return true;
    }

    // An owned member the owner can do without: a null object is no error.
    template <class T>
    bool HoldIfMade(T*& rpSlot, std::type_identity_t<T>* pObject)
    {
        if (pObject == nullptr)
        {
            return false;
        }
        Append(rpSlot, pObject, nullptr, [](T* pGoing) { delete pGoing; });
        return true;
    }

    void LetGoAll()
    {
        while (!m_Members.empty())
        {
            SMember Member = std::move(m_Members.back());
            m_Members.pop_back();
            Member.m_LetGo();
        }
    }

    int CountHeld() const
    {
        int iHeld = 0;
        for (const SMember& Member : m_Members)
        {
            iHeld += Member.m_IsHeld() ? 1 : 0;
        }
        return iHeld;
    }

    // Reports an object that could not be made as a fatal program error; answers whether it was.
    static bool CheckMade(const void* pObject, const char* szName)
    {
        if (pObject != nullptr)
        {
            return true;
        }
        const std::string Text = std::string("Failed to create ") + szName;
        FatalProgramError(Text.c_str());
        return false;
    }

private:
    struct SMember
    {
        std::function<bool()> m_IsHeld;
        std::function<void()> m_LetGo;
    };

    template <class T>
    void Append(T*& rpSlot, T* pObject, std::type_identity_t<void (*)(T*)> pfnBeforeGoing,
                std::type_identity_t<void (*)(T*)> pfnGo)
    {
        rpSlot = pObject;
        T** ppSlot = &rpSlot;
        m_Members.push_back(SMember{[ppSlot] { return *ppSlot != nullptr; },
                                    [ppSlot, pfnBeforeGoing, pfnGo]
                                    {
                                        T* pGoing = *ppSlot;
                                        if (pGoing == nullptr)
                                        {
                                            return;
                                        }
                                        if (pfnBeforeGoing != nullptr)
                                        {
                                            pfnBeforeGoing(pGoing);
                                        }
                                        *ppSlot = nullptr;
                                        pfnGo(pGoing);
                                    }});
    }

    std::vector<SMember> m_Members;
};

} // namespace tvx
