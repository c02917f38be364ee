// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/durable_write.h"

#include <fcntl.h>

#include "base/sys.h"

// Writes and syncs the staging file before renaming it, so the target name never points at
// unsynced data, then flushes the directory to make the rename itself last.
Status writeFileDurably(const std::string& path, const std::string& staging,
                        std::string_view data) {
  auto discard = [&](const Status& failed) {
    (void)unlinkPath(staging);
    return failed;
  };
  {
    auto file = openPath(staging, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file.ok()) return file.error();
    if (Status written = writeAll(file.value().get(), data, staging);
        !written.ok())
      return discard(written);
    if (Status synced = syncFile(file.value().get(), staging); !synced.ok())
      return discard(synced);
  }
  if (Status renamed = renamePath(staging, path); !renamed.ok())
    return discard(renamed);
  const size_t slash = path.rfind('/');
  // For "/x" the slash is at 0 and the directory is "/"; for "/d/x" it is "/d".
  return flushDirectory(slash == 0 ? "/" : path.substr(0, slash));
}
