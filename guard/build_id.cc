// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/build_id.h"

#include "base/sys.h"

namespace {

std::string formatTime(FileTime t) {
  // Pads to nine digits: 5000000 has seven, so two zeros go in front and 12 seconds give
  // "12.005000000". The value must lie between 0 and 999999999, or the count of zeros would wrap
  // around.
  std::string nanos = std::to_string(t.nanoseconds);
  return std::to_string(t.seconds) + "." + std::string(9 - nanos.size(), '0') + nanos;
}

std::optional<FileTime> parseTime(std::string_view text) {
  const size_t dot = text.find('.');
  // Exactly nine digits must follow the dot: "12.005000000" has 12 characters with the dot at 2,
  // and 12 - 2 - 1 is 9. A shorter fraction would be read as the wrong number of nanoseconds.
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9)
    return std::nullopt;
  // A clock set before 1970 when the file was written gives a negative time.
  const bool negative = text.starts_with('-');
  // The flag serves as a number, 1 skipping the minus sign: in "-5.000000000" the dot is at 2, so
  // one character is taken from position 1.
  auto seconds = parseCount(text.substr(negative, dot - negative));
  auto nanos = parseDigits(text.substr(dot + 1));
  // "-0" is refused because it would write back as "0". The sign applies to the seconds alone; the
  // nanoseconds count upwards from them, as in struct stat.
  if (!seconds || !nanos || (negative && *seconds == 0)) return std::nullopt;
  return FileTime{negative ? -*seconds : *seconds, *nanos};
}

}  // namespace

BuildId buildIdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
          {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
}

Result<BuildId> observeBuild(const std::string& path) {
  auto st = statPath(path);
  if (!st.ok()) return st.error();
  // Any one execute bit will do, whether the owner's, the group's or the others'.
  if (!S_ISREG(st.value().st_mode) || (st.value().st_mode & 0111) == 0)
    return errorf(path + " is not an executable file");
  // What a cut copy or a full disk can leave: nothing the kernel can start.
  if (st.value().st_size == 0) return errorf(path + " is empty");
  return buildIdOf(st.value());
}

std::string formatBuildId(const BuildId& id) {
  return std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
         formatTime(id.modified) + " " + formatTime(id.changed);
}

std::optional<BuildId> parseBuildId(std::string_view inode,
                                    std::string_view size,
                                    std::string_view modified,
                                    std::string_view changed) {
  auto ino = parseCount(inode);
  auto bytes = parseCount(size);
  auto mtime = parseTime(modified);
  auto ctime = parseTime(changed);
  if (!ino || !bytes || !mtime || !ctime) return std::nullopt;
  return BuildId{static_cast<uint64_t>(*ino), *bytes, *mtime, *ctime};
}

std::optional<int64_t> parseCount(std::string_view digits) {
  // One way to write each number, so that what is read writes back the same.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  return parseDigits(digits);
}

std::optional<int64_t> parseDigits(std::string_view digits) {
  // Eighteen nines still fit in an int64_t while nineteen do not, so this limit is what keeps the
  // sum below from overflowing. A sign is refused as a character that is no digit.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}
