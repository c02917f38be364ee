// SPDX-License-Identifier: GPL-2.0-or-later
// The reference SHA-256 the tests compare the tool's digests with.
#pragma once

#include <string>

namespace support {

// The SHA-256 of the file at PATH as 64 lower-case hex digits, computed by
// the system's sha256sum so that it shares no code with the tool.
std::string sha256sum(const std::string& path);

}  // namespace support
