// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/results.h"

#include <sstream>

#include "support/files.h"

namespace powercut {
namespace {

// Carries a JobResult from a worker process to the parent through a small text file named after
// the job's number. serialize writes a line of totals, the number of kinds, a line per kind, then
// the report as it is; deserialize reads them in that order, so the two must change together. The
// note is not kept, as only the worker's progress line uses it.
std::string pathOf(const std::string& dir, size_t index) {
  return dir + "/" + std::to_string(index);
}

std::string serialize(const JobResult& r) {
  std::ostringstream out;
  out << r.flushes << ' ' << r.states << ' ' << r.failures << ' ' << r.seconds
      << '\n'
      << r.kinds.size() << '\n';
  for (const auto& [kind, n] : r.kinds) out << n << ' ' << kind << '\n';
  out << r.report;
  return out.str();
}

JobResult deserialize(const std::string& text) {
  JobResult r;
  std::istringstream in(text);
  std::string header, count;
  std::getline(in, header);
  std::getline(in, count);
  std::istringstream fields(header);
  // A missing file arrives as empty text and ends here, counted as one failure.
  if (!(fields >> r.flushes >> r.states >> r.failures >> r.seconds) ||
      count.empty()) {
    r.failures = 1;
    r.kinds["harness-fault"] = 1;
    r.report = "  SETUP FAULT: a worker reported nothing for this run\n";
    return r;
  }
  for (int i = std::stoi(count); i > 0; --i) {
    std::string line;
    std::getline(in, line);
    // The count comes first, so "3 checker" splits at its first space.
    size_t space = line.find(' ');
    r.kinds[line.substr(space + 1)] = std::stoi(line.substr(0, space));
  }
  std::stringstream rest;
  rest << in.rdbuf();
  r.report = rest.str();
  return r;
}

}  // namespace

std::string Job::name() const {
  return fs + " " + actionName +
         (mountedSeconds ? " +" + std::to_string(mountedSeconds) + "s" : "");
}

void keepResult(const std::string& dir, size_t index, const JobResult& result) {
  support::putFile(pathOf(dir, index), serialize(result), 0644);
}

JobResult takeResult(const std::string& dir, size_t index) {
  const std::string path = pathOf(dir, index);
  return deserialize(
      support::kindOf(path) == "file" ? support::fileContent(path) : "");
}

}  // namespace powercut
