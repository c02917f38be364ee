// SPDX-License-Identifier: GPL-2.0-or-later
// A private directory under /tmp that lives as long as the object, for the
// unit tests' files; the file helpers may write below it meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "support/files.h"

namespace support {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

}  // namespace support
