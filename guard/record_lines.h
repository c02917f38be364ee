// SPDX-License-Identifier: GPL-2.0-or-later
// The line structure every record file of the guard shares (its state, its
// history, the health checks' record): a header line that names the kind of
// file and its format's number, then the record's lines, each ended by a
// line feed. One reading of it, so that each file is refused in the same
// words.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

struct RecordLine {
  size_t number;  // from 2: the header is line 1
  std::string_view text;
};

// The lines after HEADER in CONTENT: "empty", "the last line has no line
// end", or "line 1: not WHAT" otherwise.
Result<std::vector<RecordLine>> recordLines(std::string_view content, std::string_view header,
                                            std::string_view what);

// "line N: WHAT".
Error lineError(size_t number, std::string_view what);
