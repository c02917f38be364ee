// SPDX-License-Identifier: GPL-2.0-or-later
// The recording disk of the power-cut sweep: a FUSE file system serving one
// disk image, "disk", that a loop device sits on. While recording, every
// write and every fsync of that file goes into an ordered log; the loop
// driver turns the block layer's cache flushes into fsync calls, so an fsync
// here is a flush barrier of the file system above. The same server then
// serves crash states: the image at the start of the recording, plus any
// chosen set of logged writes, plus a private overlay that takes the writes
// of the mount, the recovery and the checks and is dropped with the state.
//
// Besides "disk" the mount holds:
//   ctl       commands, one per write: "record", "mark" (logs the end of
//             the recorded program), "state RANGES", "dump PATH"; reading
//             it tells the first fault seen
//   out, err  the console of a recorded run; each write is logged as a
//             marker at its place among the disk's writes and flushes
//
//   powercut_disk MOUNTPOINT BASE-IMAGE READY-FD
// READY-FD gets one byte once the mount is in place.
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
enum Ino : fuse_ino_t { kRoot = 1, kDisk, kCtl, kOut, kErr };

struct Entry {
  char kind;  // 'W' write, 'Z' zeroed range, 'F' flush, 'O'/'E' console,
              // 'X' the recorded program's end
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t data = 0;  // where the bytes start in the log's arena
};

// Where a sector's current bytes are: in the log's arena, in the overlay's,
// or nowhere (zeroed). Sectors without an entry read from the base image.
constexpr uint64_t kZeroed = ~uint64_t{0};
constexpr uint64_t kOverlayBit = uint64_t{1} << 63;

struct Server {
  int base = -1;
  uint64_t size = 0;
  bool recording = false;
  std::vector<Entry> log;
  std::string arena;    // the logged bytes, append only
  std::string overlay;  // a crash state's own writes, append only
  std::unordered_map<uint64_t, uint64_t> sectors;
  std::string problem;  // first fault, reported through ctl reads
};

Server server;

void fail(const std::string& what) {
  if (server.problem.empty()) server.problem = what;
}

void mapWrite(uint64_t offset, uint64_t length, uint64_t where) {
  for (uint64_t s = 0; s < length / kSector; ++s)
    server.sectors[offset / kSector + s] =
        where == kZeroed ? kZeroed : where + s * kSector;
}

// The log entries named by RANGES ("0-41,44,47-52"), applied in log order
// over the base image; the overlay starts empty.
bool selectState(std::string_view ranges) {
  std::vector<bool> chosen(server.log.size(), false);
  while (!ranges.empty()) {
    size_t comma = ranges.find(',');
    std::string item(ranges.substr(0, comma));
    ranges = comma == std::string_view::npos ? "" : ranges.substr(comma + 1);
    if (item.empty()) continue;
    char* end = nullptr;
    unsigned long long first = std::strtoull(item.c_str(), &end, 10);
    unsigned long long last = first;
    if (*end == '-') last = std::strtoull(end + 1, &end, 10);
    if (*end != '\0' || last < first || last >= server.log.size()) {
      fail("bad state range: " + item);
      return false;
    }
    for (unsigned long long i = first; i <= last; ++i) chosen[i] = true;
  }
  server.recording = false;
  server.sectors.clear();
  server.overlay.clear();
  for (size_t i = 0; i < server.log.size(); ++i) {
    const Entry& e = server.log[i];
    if (!chosen[i]) continue;
    if (e.kind == 'W') mapWrite(e.offset, e.length, e.data);
    if (e.kind == 'Z') mapWrite(e.offset, e.length, kZeroed);
  }
  return true;
}

bool dumpLog(const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  for (const Entry& e : server.log) {
    out << e.kind;
    if (e.kind == 'W' || e.kind == 'Z') out << ' ' << e.offset << ' ' << e.length;
    if (e.kind == 'O' || e.kind == 'E') {
      out << ' ';
      static const char hex[] = "0123456789abcdef";
      for (uint64_t i = 0; i < e.length; ++i) {
        unsigned char c = static_cast<unsigned char>(server.arena[e.data + i]);
        out << hex[c >> 4] << hex[c & 15];
      }
    }
    out << '\n';
  }
  out.close();
  return static_cast<bool>(out);
}

bool command(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  if (text == "record") {
    // The recording starts from the base image as it is.
    server.log.clear();
    server.arena.clear();
    server.sectors.clear();
    server.overlay.clear();
    server.recording = true;
    return true;
  }
  if (text == "mark") {
    // Where the recorded program ended.
    if (server.recording) server.log.push_back({'X', 0, 0, 0});
    return true;
  }
  if (text.starts_with("state ")) return selectState(text.substr(6));
  if (text == "state") return selectState("");
  if (text.starts_with("dump ")) return dumpLog(std::string(text.substr(5)));
  fail("unknown command: " + std::string(text));
  return false;
}

void diskWrite(const char* buf, uint64_t offset, uint64_t length) {
  if (offset % kSector != 0 || length % kSector != 0) {
    fail("write not sector aligned at " + std::to_string(offset));
    return;
  }
  if (server.recording) {
    server.log.push_back({'W', offset, length, server.arena.size()});
    server.arena.append(buf, length);
    mapWrite(offset, length, server.log.back().data);
  } else {
    uint64_t where = server.overlay.size() | kOverlayBit;
    server.overlay.append(buf, length);
    mapWrite(offset, length, where);
  }
}

void diskZero(uint64_t offset, uint64_t length) {
  if (offset % kSector != 0 || length % kSector != 0) {
    fail("zeroed range not sector aligned at " + std::to_string(offset));
    return;
  }
  if (server.recording) server.log.push_back({'Z', offset, length, 0});
  mapWrite(offset, length, kZeroed);
}

bool diskRead(char* buf, uint64_t offset, uint64_t length) {
  // Runs of sectors that no write touched come from the base in one call.
  uint64_t pos = 0;
  while (pos < length) {
    uint64_t sector = (offset + pos) / kSector;
    auto it = server.sectors.find(sector);
    if (it == server.sectors.end()) {
      uint64_t run = kSector;
      while (pos + run < length &&
             !server.sectors.contains((offset + pos + run) / kSector))
        run += kSector;
      ssize_t n = pread(server.base, buf + pos, run, offset + pos);
      if (n != static_cast<ssize_t>(run)) return false;
      pos += run;
      continue;
    }
    uint64_t where = it->second;
    if (where == kZeroed)
      std::memset(buf + pos, 0, kSector);
    else if (where & kOverlayBit)
      std::memcpy(buf + pos, server.overlay.data() + (where & ~kOverlayBit), kSector);
    else
      std::memcpy(buf + pos, server.arena.data() + where, kSector);
    pos += kSector;
  }
  return true;
}

struct stat attrOf(fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_nlink = 1;
  if (ino == kRoot) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (ino == kDisk || ino == kCtl ? 0600 : 0666);
    st.st_size = ino == kDisk ? static_cast<off_t>(server.size) : 0;
  }
  return st;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  static const std::pair<const char*, Ino> names[] = {
      {"disk", kDisk}, {"ctl", kCtl}, {"out", kOut}, {"err", kErr}};
  if (parent == kRoot) {
    for (const auto& [n, ino] : names) {
      if (std::strcmp(n, name) != 0) continue;
      fuse_entry_param e{};
      e.ino = ino;
      e.attr = attrOf(ino);
      fuse_reply_entry(req, &e);
      return;
    }
  }
  fuse_reply_err(req, ENOENT);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino < kRoot || ino > kErr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = attrOf(ino);
  fuse_reply_attr(req, &st, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int,
               fuse_file_info*) {
  // Opening the console with O_TRUNC lands here; the size never changes.
  struct stat st = attrOf(ino);
  fuse_reply_attr(req, &st, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // No page cache between the loop driver and the log: every write and
  // read reaches this process, in the order the kernel sends them.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
            fuse_file_info*) {
  if (ino == kCtl) {
    std::string text = server.problem.empty() ? "ok\n" : server.problem + "\n";
    std::string part = static_cast<size_t>(off) < text.size() ? text.substr(off, size) : "";
    fuse_reply_buf(req, part.data(), part.size());
    return;
  }
  if (ino != kDisk) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  uint64_t offset = static_cast<uint64_t>(off);
  if (offset >= server.size) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  uint64_t length = std::min<uint64_t>(size, server.size - offset);
  std::vector<char> buf(length);
  if (offset % kSector != 0 || length % kSector != 0) {
    // Only whole sectors are mapped; a tool reading bytes gets them from
    // the sectors around.
    uint64_t first = offset / kSector * kSector;
    uint64_t end = std::min(server.size, (offset + length + kSector - 1) / kSector * kSector);
    std::vector<char> whole(end - first);
    if (!diskRead(whole.data(), first, end - first)) {
      fuse_reply_err(req, EIO);
      return;
    }
    std::memcpy(buf.data(), whole.data() + (offset - first), length);
  } else if (!diskRead(buf.data(), offset, length)) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_buf(req, buf.data(), buf.size());
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size,
             off_t off, fuse_file_info*) {
  switch (ino) {
    case kDisk:
      if (static_cast<uint64_t>(off) + size > server.size) {
        fuse_reply_err(req, ENOSPC);
        return;
      }
      diskWrite(buf, static_cast<uint64_t>(off), size);
      break;
    case kCtl:
      if (!command(std::string_view(buf, size))) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      break;
    case kOut:
    case kErr:
      if (server.recording) {
        server.log.push_back({ino == kOut ? 'O' : 'E', 0, size, server.arena.size()});
        server.arena.append(buf, size);
      }
      break;
    default:
      fuse_reply_err(req, EBADF);
      return;
  }
  fuse_reply_write(req, size);
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  if (ino == kDisk && server.recording) server.log.push_back({'F', 0, 0, 0});
  fuse_reply_err(req, 0);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  // close(2), not a cache flush.
  fuse_reply_err(req, 0);
}

void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset,
                 off_t length, fuse_file_info*) {
  // The loop driver passes discards and zeroing writes on as hole punching
  // or range zeroing; both leave zeros, as far as a crash state can tell.
  if (ino != kDisk) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    diskZero(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  fuse_reply_err(req, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT BASE-IMAGE READY-FD\n", argv[0]);
    return 2;
  }
  server.base = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (server.base < 0 || fstat(server.base, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  server.size = static_cast<uint64_t>(st.st_size);
  const int ready = std::atoi(argv[3]);

  fuse_lowlevel_ops ops{};
  ops.lookup = opLookup;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.fsync = opFsync;
  ops.flush = opFlush;
  ops.fallocate = opFallocate;

  char arg0[] = "powercut_disk";
  char opt[] = "-o";
  char mountOpts[] = "allow_other,fsname=slotflip-powercut,subtype=powercut";
  char* fuseArgv[] = {arg0, opt, mountOpts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) return 1;
  if (fuse_session_mount(se, argv[1]) != 0) {
    fuse_session_destroy(se);
    return 1;
  }
  char byte = 1;
  if (write(ready, &byte, 1) != 1) return 1;
  close(ready);
  // One thread: requests are handled, and logged, in the order they come.
  int rc = fuse_session_loop(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return rc == 0 ? 0 : 1;
}
