// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/syscall_trace.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace support {
namespace {

// Builds strace command lines around the tool, runs them through runProgram, and turns a recorded
// trace into SyscallRecords that tests can search. traceTool writes the trace to a scratch file,
// then parseLine splits each line into name, arguments and result and decodes its strings and
// descriptors. The query functions at the end work on that list: an index found there becomes,
// through invocationOf, the K that the kill and fault runs pass to strace's "when=". Those runs
// keep no trace and return only the RunResult. tracingUnavailable tells beforehand whether strace
// can be used.
constexpr const char* kStrace = "/usr/bin/strace";

// "-qq": no attach or exit notices; "-xx" and "-y": every string and every
// descriptor's path in hex; "-s": whole strings, never cut short.
const std::vector<std::string> kRecordFlags = {"-qq", "-xx", "-y", "-s",
                                               "1048576"};

// Reads just the first 20 bytes: the 16 identification bytes, e_type and e_machine. The four bytes
// returned are only compared for equality, so they are never put into host byte order. Empty text
// means an unreadable, short or non-ELF file.
std::string elfMachine(const std::string& path) {
  unsigned char header[EI_NIDENT + 4] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return "";
  }
  // Class, byte order and e_machine (bytes 18 and 19) tell the processor.
  return std::string(reinterpret_cast<char*>(header) + EI_CLASS, 2) +
         std::string(reinterpret_cast<char*>(header) + 18, 2);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes strace's "\xNN" escapes (and the plain ones it may still use).
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // Here i stands on the 'x', so both digits must lie inside TEXT. For "\x2f" they give 2 * 16 +
    // 15 = 47, a '/', and the extra step of 2 leaves i on the last digit.
    if (c == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;
    }
  }
  return out;
}

// The quoted strings of an argument list, decoded.
std::vector<std::string> quotedStrings(std::string_view args) {
  std::vector<std::string> strings;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != '"') continue;
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    size_t end = i + 1;
    while (end < args.size() && args[end] != '"') end += args[end] == '\\' ? 2 : 1;
    strings.push_back(unescape(args.substr(i + 1, end - i - 1)));
    i = end;
  }
  return strings;
}

std::optional<SyscallRecord> parseLine(const std::string& line) {
  if (line.empty() || line.starts_with("---") || line.starts_with("+++")) {
    return std::nullopt;
  }
  size_t open = line.find('(');
  // The last " = " is the one before the result. Searching backwards from it for ')' skips any
  // parenthesis in the result, as in "= -1 ENOENT (No such file or directory)".
  size_t equals = line.rfind(" = ");
  if (open == std::string::npos || equals == std::string::npos) {
    ADD_FAILURE() << "cannot read the strace line " << line;
    return std::nullopt;
  }
  size_t close = line.rfind(')', equals);
  SyscallRecord call;
  call.name = line.substr(0, open);
  call.args = line.substr(open + 1, close - open - 1);
  call.result = line.substr(equals + 3);
  call.strings = quotedStrings(call.args);
  // Outside the quoted strings, a number followed by "<...>" at the start
  // of an argument is a descriptor with its path.
  const std::string& a = call.args;
  // For "3<\x2f\x61>, 16" this records descriptor 3 with path "/a"; the 16 has no '<' after it and
  // is passed over. Quoted text is skipped first, so digits inside a string are never taken for a
  // descriptor. A descriptor the call returns stands in the result and is not listed here.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '"') {
      for (++i; i < a.size() && a[i] != '"'; i += a[i] == '\\' ? 2 : 1) {
      }
      continue;
    }
    bool argumentStart = i == 0 || a[i - 1] == ' ';
    if (!argumentStart || !std::isdigit(static_cast<unsigned char>(a[i]))) continue;
    size_t digitsEnd = i;
    while (digitsEnd < a.size() && std::isdigit(static_cast<unsigned char>(a[digitsEnd]))) {
      ++digitsEnd;
    }
    size_t close = a.find('>', digitsEnd);
    if (digitsEnd < a.size() && a[digitsEnd] == '<' && close != std::string::npos) {
      call.fds.push_back(std::stoi(a.substr(i, digitsEnd - i)));
      call.fdPaths.push_back(unescape(a.substr(digitsEnd + 1, close - digitsEnd - 1)));
      i = close;
    } else {
      i = digitsEnd;
    }
  }
  return call;
}

std::vector<std::string> straceArgs(std::vector<std::string> flags,
                                    const std::vector<std::string>& args) {
  // Ends strace's own options, so what follows is taken as the command and its arguments even when
  // an argument starts with a dash.
  flags.push_back("--");
  flags.push_back(slotflipPath());
  flags.insert(flags.end(), args.begin(), args.end());
  return flags;
}

}  // namespace

std::string tracingUnavailable() {
  if (access(kStrace, X_OK) != 0) {
    return std::string(kStrace) + " is missing (Debian package strace)";
  }
  // Checked before the comparison, so that an unreadable tool gets its own message instead of
  // being reported as a processor mismatch.
  if (elfMachine(slotflipPath()).empty()) {
    return "cannot read the tool's program header at " + slotflipPath();
  }
  if (elfMachine(slotflipPath()) != elfMachine(kStrace)) {
    return "the tool is built for another processor than strace";
  }
  return "";
}

RunOptions tracedRunOptions() {
  RunOptions options;
  bool found = false;
  for (std::string& entry : options.env) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      // Appended last because a later sanitizer option overrides an earlier one; the entry's other
      // options stay in force.
      entry += ":detect_leaks=0";
      found = true;
    }
  }
  if (!found) options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return options;
}

TracedRun traceTool(const std::vector<std::string>& args,
                    const RunOptions& options) {
  // The record lies on the scratch tmpfs, which BootDir opens to the file helpers only while a
  // test runs. It is removed after reading, so a later look at the scratch directory does not find
  // it. OPTIONS apply to strace itself, so argv0 would rename strace, not the tool.
  const std::string file = scratchPath(".strace-record");
  std::vector<std::string> flags = kRecordFlags;
  flags.insert(flags.end(), {"-o", file, "-e", "trace=all"});
  TracedRun traced;
  traced.result = runProgram(kStrace, straceArgs(flags, args), options);
  std::string text = fileContent(file);
  removeEntry(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = text.size();
    if (auto call = parseLine(text.substr(start, end - start))) {
      traced.calls.push_back(std::move(*call));
    }
    start = end + 1;
  }
  return traced;
}

RunResult runKilledAt(const std::string& name, int k,
                      const std::vector<std::string>& args,
                      const RunOptions& options) {
  // With NAME "rename" and K 2 the option reads "inject=rename:signal=KILL:when=2". strace ends
  // itself with the signal that killed its command, so the result shows a signal and no exit code.
  // Its record goes to /dev/null to stay out of the captured stderr.
  return runProgram(
      kStrace,
      straceArgs({"-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e",
                  "inject=" + name + ":signal=KILL:when=" + std::to_string(k)},
                 args),
      options);
}

namespace {

// WHEN in strace's form: "K" for one call, "K+" for it and all later ones.
RunResult runWithInjectedError(const std::string& name, const std::string& when,
                               const std::string& errnoName,
                               const std::vector<std::string>& args,
                               const RunOptions& options) {
  // For "fsync", "2+" and "EIO" this gives "inject=fsync:error=EIO:when=2+": the first fsync is
  // made, the second and later ones fail.
  return runProgram(
      kStrace,
      straceArgs({"-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e",
                  "inject=" + name + ":error=" + errnoName + ":when=" + when},
                 args),
      options);
}

}  // namespace

RunResult runWithFailedCall(const std::string& name, int k,
                            const std::string& errnoName,
                            const std::vector<std::string>& args,
                            const RunOptions& options) {
  return runWithInjectedError(name, std::to_string(k), errnoName, args,
                              options);
}

RunResult runWithFailedCallsFrom(const std::string& name, int k,
                                 const std::string& errnoName,
                                 const std::vector<std::string>& args,
                                 const RunOptions& options) {
  return runWithInjectedError(name, std::to_string(k) + "+", errnoName, args,
                              options);
}

size_t firstOwnCall(const std::vector<SyscallRecord>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "write" && !calls[i].fds.empty() &&
        calls[i].fds[0] == 1) {
      return i;
    }
  }
  // No write to descriptor 1 was found; the result is then no valid index and must be checked
  // before it is used as one.
  return calls.size();
}

int invocationOf(const std::vector<SyscallRecord>& calls, size_t index) {
  // INDEX must be below calls.size(). In openat, read, openat, index 2 gives 2, because the call
  // at INDEX counts itself.
  int n = 0;
  for (size_t i = 0; i <= index && i < calls.size(); ++i) {
    if (calls[i].name == calls[index].name) ++n;
  }
  return n;
}

std::map<std::string, int> callCounts(const std::vector<SyscallRecord>& calls) {
  // A name's count is also the largest K that can hit a call in a run making the same calls.
  std::map<std::string, int> counts;
  for (const SyscallRecord& call : calls) ++counts[call.name];
  return counts;
}

std::string writtenTo(const std::vector<SyscallRecord>& calls, int fd,
                      size_t end) {
  std::string out;
  for (size_t i = 0; i < end && i < calls.size(); ++i) {
    const SyscallRecord& call = calls[i];
    // Only plain write calls are gathered, and strings[0] is their buffer, already decoded. END
    // may exceed the list's size.
    if (call.name == "write" && !call.fds.empty() && call.fds[0] == fd &&
        !call.strings.empty()) {
      out += call.strings[0];
    }
  }
  return out;
}

}  // namespace support
