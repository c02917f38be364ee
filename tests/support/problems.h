// SPDX-License-Identifier: GPL-2.0-or-later
// How a support helper reports a call that failed. In a test it is a failure
// of the running test, naming the call, the path and the reason. A program
// that is no gtest test (the power-cut sweep) collects the reports instead,
// and decides itself what a failed call means at that point.
#pragma once

#include <string>
#include <vector>

namespace support {

void reportProblem(const std::string& text);

// While an object lives, reports go into it instead of failing a test.
class CollectedProblems {
 public:
  CollectedProblems();
  ~CollectedProblems();
  CollectedProblems(const CollectedProblems&) = delete;
  CollectedProblems& operator=(const CollectedProblems&) = delete;

  void add(const std::string& text) { texts_.push_back(text); }
  // The reports since the last call, joined by "; ", and forgets them.
  std::string take();

 private:
  std::vector<std::string> texts_;
  CollectedProblems* outer_;
};

}  // namespace support
