// SPDX-License-Identifier: GPL-2.0-or-later
// What systemctl's answers say about the units boot-complete.target
// requires: only those that failed count, with systemd's reason.
#include "guard/systemd_units.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemdUnits, OnlyFailedRequiredUnitsCount) {
  EXPECT_EQ(parseRequires("app-health.service modem@1.service\n"),
            (std::vector<std::string>{"app-health.service", "modem@1.service"}));
  EXPECT_TRUE(parseRequires("\n").empty());
  const std::string shown =
      "Id=app-health.service\nActiveState=failed\nResult=exit-code\n\n"
      "Id=modem@1.service\nActiveState=active\nResult=success\n\n"
      "Id=late.service\nActiveState=inactive\nResult=success\n\n"
      "Result=timeout\nActiveState=failed\nId=slow.service\n";
  EXPECT_EQ(parseFailedUnits(shown),
            (std::vector<FailedUnit>{{"app-health.service", "exit-code"},
                                     {"slow.service", "timeout"}}));
  EXPECT_TRUE(parseFailedUnits("").empty());
}

}  // namespace
