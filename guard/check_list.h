// SPDX-License-Identifier: GPL-2.0-or-later
// Which health checks and hooks there are: the programs in the folders
// required.d, wanted.d, green.d and red.d, under the device maker's
// /etc/slotflip-guard and the packages' /usr/lib/slotflip-guard. An entry in
// /etc overrides one of the same name in /usr/lib, and a link from /etc to
// /dev/null masks it. Only names of letters, digits, "_" and "-" run, so that
// NAME.conf (a check's own settings, beside it), a package manager's
// NAME.dpkg-old, an editor's NAME~ and dotfiles never do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CheckFolders {
  std::string config = "/etc/slotflip-guard";    // the device maker's
  std::string package = "/usr/lib/slotflip-guard";
};

struct ListedCheck {
  std::string name;
  std::string path;          // what runs
  std::string settingsPath;  // NAME.conf beside it; empty when there is none
  bool required = true;      // for hooks, always true
  bool operator==(const ListedCheck&) const = default;
};

// Whether a folder's entry of this name runs.
bool isRunnableName(std::string_view name);

// The checks of required.d and wanted.d together, or the hooks of one
// folder ("green.d", "red.d"), by the byte order of their names (required
// before wanted for one name). A folder that is missing has none.
std::vector<ListedCheck> listChecks(const CheckFolders& folders);
std::vector<ListedCheck> listHooks(const CheckFolders& folders, std::string_view folder);
