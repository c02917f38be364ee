// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/record_lines.h"

#include <string>

// Splits a record file into numbered lines after checking its header. The returned views point
// into CONTENT, so its buffer must outlive them. A file with the header alone gives an empty list,
// which is no error.
Result<std::vector<RecordLine>> recordLines(std::string_view content, std::string_view header,
                                            std::string_view what) {
  if (content.empty()) return errorf("empty");
  // This check also guarantees that the find below succeeds in each round, so end + 1 never passes
  // the end of the content.
  if (content.back() != '\n') return errorf("the last line has no line end");
  std::vector<RecordLine> lines;
  size_t number = 0;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 1);
    if (++number == 1) {
      if (line != header) return lineError(1, "not " + std::string(what));
      continue;
    }
    lines.push_back({number, line});
  }
  return lines;
}

Error lineError(size_t number, std::string_view what) {
  return errorf("line " + std::to_string(number) + ": " + std::string(what));
}
