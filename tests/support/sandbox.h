// SPDX-License-Identifier: GPL-2.0-or-later
// The sandbox every end-to-end test runs in. The test process first moves
// into a private mount namespace of its own (enterPrivateNamespace, from
// main); the BootDir fixture then mounts a fresh tmpfs over the boot
// directory, and another over /tmp for files a test keeps outside it, so the
// binary under test only ever sees what the test put there, and the
// machine's real boot directory is never written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/boot_snapshot.h"

namespace support {

inline constexpr const char* kBootDir = "/usr/orvanta/boot";
// A scratch directory outside the boot directory, e.g. for builds to install.
inline constexpr const char* kScratchDir = "/tmp";

// Creates the mount point on the host if missing, then unshares the mount
// namespace and makes every mount in it private. Returns why it could not,
// or the empty text. Must run before any test, as root.
std::string enterPrivateNamespace();

// "/usr/orvanta/boot/NAME".
std::string bootPath(std::string_view name);
// "/tmp/NAME" on the scratch tmpfs.
std::string scratchPath(std::string_view name);

class BootDir : public ::testing::Test {
 protected:
  // Mounts both tmpfs and lends them to the file helpers once they are
  // proven fresh and private.
  void SetUp() override;
  void TearDown() override;
};

// Remounts the boot directory's tmpfs with new options (e.g. "size=64k"),
// read-only, or without execute permission.
void remountBoot(const std::string& options);
void remountBootReadOnly();
void remountBootNoExec();
// Shrinks the boot directory's tmpfs to what its entries take, so that not
// one more data page fits.
void fillBootDir();
// The mode of the boot directory itself, the tmpfs root, which the file
// helpers do not touch (an unprivileged run may need it opened up).
void setBootDirMode(mode_t mode);

// The whole boot directory.
BootSnapshot snapshotBoot();

// A set-up directory: both slots (mode 0755) with the given content, the
// live link "init-<active>" and the record holding ACTIVE.
void arrangeSlots(std::string_view active, std::string_view contentA,
                  std::string_view contentB);

}  // namespace support
