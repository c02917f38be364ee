// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot_identity.h"

#include <cstdio>

#include "base/sys.h"
#include "base/text.h"
#include "guard/boot_record.h"
#include "guard/layout.h"

// The buffer is static, so the pointer stays valid for good and nothing is allocated. The name
// with its equals sign takes 23 characters and the two 64-bit halves 32 digits: 56 bytes with the
// final NUL, within the 64.
const char* bootIdAssignment() noexcept {
  static char text[64];
  static bool made = false;
  if (!made) {
    std::snprintf(text, sizeof text, "%s=%016llx%016llx", bootIdVariable.data(),
                  static_cast<unsigned long long>(tossCoin()),
                  static_cast<unsigned long long>(tossCoin()));
    made = true;
  }
  return text;
}

std::vector<std::string> environmentWithBootId(std::vector<std::string> env) {
  const std::string name = std::string(bootIdVariable) + "=";
  // The equals sign is part of what is compared, so a variable whose longer name merely begins the
  // same is kept.
  std::erase_if(env, [&](const std::string& var) { return var.starts_with(name); });
  env.emplace_back(bootIdAssignment());
  return env;
}

std::string bootIdentity() {
  std::string kernel;
  if (auto read = readWholeFile(std::string(kernelBootIdPath), 64); read.ok())
    kernel = std::string(trimSpace(read.value()));
  std::string guard;
  if (auto value = processOneVariable(bootIdVariable); value.ok() && value.value())
    guard = *value.value();
  // With one part missing, the sum is the other part alone, without a slash.
  if (kernel.empty() || guard.empty()) return kernel + guard;
  return kernel + "/" + guard;
}
