// SPDX-License-Identifier: GPL-2.0-or-later
// How a table's rows are named in gtest's output: by their own name field.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace support {

template <typename Row>
std::string caseName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

}  // namespace support
