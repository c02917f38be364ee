// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/check_list.h"

#include <algorithm>
#include <map>

#include "base/sys.h"

namespace {

// Lists the programs to run from two base folders, one overriding the other. entriesOf merges a
// folder of the same name from both into a map, so names are unique and sorted. listHooks returns
// that as it is, while listChecks joins the required and wanted lists and sorts them into one.
bool isMasked(const std::string& path) {
  auto target = readLink(path);
  return target.ok() && target.value() == "/dev/null";
}

// The runnable entries of FOLDER, the device maker's over the packages'.
std::map<std::string, ListedCheck> entriesOf(const CheckFolders& folders,
                                             std::string_view folder, bool required) {
  std::map<std::string, ListedCheck> found;
  // The order matters: the first entry found for a name wins, so config has to come before
  // package.
  for (const std::string& base : {folders.config, folders.package}) {
    const std::string dir = base + "/" + std::string(folder);
    auto names = listDirectory(dir);
    if (!names.ok()) continue;
    for (const std::string& name : names.value()) {
      // A name already found is skipped along with its .conf, so settings come only from beside
      // the program that runs.
      if (!isRunnableName(name) || found.count(name) != 0) continue;
      const std::string path = dir + "/" + name;
      ListedCheck entry{name, path, "", required};
      if (isMasked(path)) entry.path.clear();  // kept, so that it hides the package's
      else if (lstatPath(path + ".conf").ok()) entry.settingsPath = path + ".conf";
      found.emplace(name, entry);
    }
  }
  // Masked entries go only after both folders are read; dropped sooner, they would let the
  // package's program back in.
  std::erase_if(found, [](const auto& item) { return item.second.path.empty(); });
  return found;
}

std::vector<ListedCheck> values(const std::map<std::string, ListedCheck>& entries) {
  std::vector<ListedCheck> out;
  for (const auto& [name, entry] : entries) out.push_back(entry);
  return out;
}

}  // namespace

bool isRunnableName(std::string_view name) {
  if (name.empty()) return false;
  // The dot is not among these characters, so "net.conf" is refused while "net" and "10-net" run.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::vector<ListedCheck> listChecks(const CheckFolders& folders) {
  std::vector<ListedCheck> all = values(entriesOf(folders, "required.d", true));
  for (const ListedCheck& wanted : values(entriesOf(folders, "wanted.d", false)))
    all.push_back(wanted);
  // Stable, so that required entries, added first, stay ahead of wanted ones of the same name:
  // required b, c and wanted a, b give a, required b, wanted b, c.
  std::stable_sort(all.begin(), all.end(), [](const ListedCheck& x, const ListedCheck& y) {
    return x.name < y.name;
  });
  return all;
}

std::vector<ListedCheck> listHooks(const CheckFolders& folders, std::string_view folder) {
  return values(entriesOf(folders, folder, true));
}
