#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/HeldMembers.h"
#include "platform/statereport/StateReport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

struct SOwner;

// A member that writes, when it goes, its name and which of the owner's slots it still finds.
struct SMember
{
    SMember(SOwner& Owner, char cName)
        : m_Owner(Owner)
        , m_cName(cName)
    {
    }
    ~SMember();
    void AddRef() { ++m_iReferences; }
    void Release()
    {
        if (--m_iReferences == 0)
        {
            delete this;
        }
    }
    SOwner& m_Owner;
    char m_cName;
    int m_iReferences = 1;
};

struct SOwner
{
    SMember* m_pA = nullptr;
    SMember* m_pB = nullptr;
    SMember* m_pC = nullptr;
    std::vector<std::string> m_Gone;
};

SMember::~SMember()
{
    std::string Seen(1, m_cName);
    Seen += ':';
    for (SMember* pSlot : {m_Owner.m_pA, m_Owner.m_pB, m_Owner.m_pC})
    {
        Seen += pSlot != nullptr ? pSlot->m_cName : '-';
    }
    m_Owner.m_Gone.push_back(Seen);
}

void CloseMember(SMember* pMember)
{
    pMember->m_Owner.m_Gone.push_back(std::string("close ") + pMember->m_cName);
}

TEST(HeldMembersTest, MembersGoInTheReverseOrderOfTheirMakingEachSlotClearedBeforeItsObjectGoes)
{
    SOwner Owner;
    CHeldMembers Members;
    ASSERT_TRUE(Members.Hold(Owner.m_pA, new SMember(Owner, 'A'), "A"));
    // Referenced: the list takes one reference of its own and gives it back when it lets go.
    SMember* pB = new SMember(Owner, 'B');
    ASSERT_TRUE(Members.HoldReference(Owner.m_pB, pB, "B", &CloseMember));
    EXPECT_EQ(2, pB->m_iReferences);
    pB->Release();
    ASSERT_TRUE(Members.HoldIfMade(Owner.m_pC, new SMember(Owner, 'C')));
    EXPECT_EQ(3, Members.CountHeld());

    Members.LetGoAll();
    // Each saw the ones made before it; B was closed while its slot still held it.
    const std::vector<std::string> Expected = {"C:AB-", "close B", "B:A--", "A:---"};
    EXPECT_EQ(Expected, Owner.m_Gone);
    EXPECT_EQ(0, Members.CountHeld());
    Members.LetGoAll();
    EXPECT_EQ(Expected.size(), Owner.m_Gone.size());
}

TEST(HeldMembersTest, AMemberThatWasNotMadeIsReportedUnlessOptionalAndIsNeverListed)
{
    SOwner Owner;
    const int iErrors = GetFatalProgramErrorCount();
    {
        CHeldMembers Members;
        EXPECT_FALSE(Members.Hold(Owner.m_pA, nullptr, "A"));
        EXPECT_EQ(iErrors + 1, GetFatalProgramErrorCount());
        EXPECT_FALSE(Members.HoldReference(Owner.m_pB, nullptr, "B"));
        EXPECT_EQ(iErrors + 2, GetFatalProgramErrorCount());
        EXPECT_FALSE(Members.HoldIfMade(Owner.m_pC, nullptr));
        EXPECT_EQ(iErrors + 2, GetFatalProgramErrorCount());
        ASSERT_TRUE(Members.Hold(Owner.m_pC, new SMember(Owner, 'C'), "C"));
        EXPECT_EQ(1, Members.CountHeld());
        // A member the owner let go by itself is no longer counted, and not let go twice.
        SMember* pC = Owner.m_pC;
        Owner.m_pC = nullptr;
        delete pC;
        EXPECT_EQ(0, Members.CountHeld());
        ASSERT_TRUE(Members.Hold(Owner.m_pA, new SMember(Owner, 'A'), "A"));
    }
    // The list's end lets go of what is still held.
    const std::vector<std::string> Expected = {"C:---", "A:---"};
    EXPECT_EQ(Expected, Owner.m_Gone);
    EXPECT_EQ(nullptr, Owner.m_pA);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
