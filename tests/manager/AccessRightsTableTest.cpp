/*
 * Checks that a newly built access rights table refuses user and device passwords and gives an
 * unknown user level 1.
 */
#include <gtest/gtest.h>

#include "manager/AccessRightsTable.h"

namespace tvx
{
namespace
{

TEST(AccessRightsTableTest, FreshTableDeniesEveryone)
{
    CAccessRightsTable Table;
    EXPECT_FALSE(Table.VerifyUserPassword(L"anyone", L"anything"));
    EXPECT_FALSE(Table.VerifyDevicePassword(7, L"anything"));
    EXPECT_EQ(Table.GetUserDeviceLevel(L"anyone", 7), 1);
}

} // namespace
} // namespace tvx
