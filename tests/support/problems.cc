// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/problems.h"

#include <gtest/gtest.h>

namespace support {
namespace {

// Reports go to the innermost living CollectedProblems, or become a non-fatal failure of the
// running gtest test when there is none.
CollectedProblems* collector = nullptr;

}  // namespace

void reportProblem(const std::string& text) {
  if (collector != nullptr) {
    collector->add(text);
  } else {
    ADD_FAILURE() << text;
  }
}

CollectedProblems::CollectedProblems() : outer_(collector) { collector = this; }

// Restores the enclosing collector, so nested objects must end in reverse order of their creation.
CollectedProblems::~CollectedProblems() { collector = outer_; }

std::string CollectedProblems::take() {
  std::string joined;
  for (const std::string& text : texts_)
    joined += (joined.empty() ? "" : "; ") + text;
  texts_.clear();
  return joined;
}

}  // namespace support
