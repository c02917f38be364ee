// SPDX-License-Identifier: GPL-2.0-or-later
// The fixed names slotflip-guard reads and writes besides the boot
// directory's own: its state file beside the slots, its configuration, the
// kernel's interfaces it uses at boot, and the mark it leaves in the
// environment of the init it starts.
#pragma once

#include <string_view>

// Beside the slots, so that it is on the file system the guard must be able
// to write at boot anyway, and goes wherever the boot directory goes.
inline constexpr std::string_view guardStatePath = "/usr/orvanta/boot/guard.state";
inline constexpr std::string_view guardStateTmpPath =
    "/usr/orvanta/boot/guard.state.tmp";
// Why trials ended and what the checks found, in a file of its own that
// guards without health checks never read (check_record.h).
inline constexpr std::string_view guardChecksPath = "/usr/orvanta/boot/guard.checks";
inline constexpr std::string_view guardChecksTmpPath =
    "/usr/orvanta/boot/guard.checks.tmp";
// What the guard has done, for people; no decision reads it.
inline constexpr std::string_view guardHistoryPath = "/usr/orvanta/boot/guard.history";
inline constexpr std::string_view guardHistoryTmpPath =
    "/usr/orvanta/boot/guard.history.tmp";
// The boots made since no build was left to boot (spent_boots.h).
inline constexpr std::string_view guardSpentPath = "/usr/orvanta/boot/guard.spent";
inline constexpr std::string_view guardSpentTmpPath = "/usr/orvanta/boot/guard.spent.tmp";
inline constexpr std::string_view guardConfigPath = "/etc/slotflip-guard.conf";

// The health checks and hooks: the device maker's folders, which override
// and mask the packages' ones of the same names (check_list.h).
inline constexpr std::string_view checkConfigDir = "/etc/slotflip-guard";
inline constexpr std::string_view checkPackageDir = "/usr/lib/slotflip-guard";
// The last run's results, for this boot only.
inline constexpr std::string_view checkResultsDir = "/run/slotflip-guard";
inline constexpr std::string_view checkResultsPath = "/run/slotflip-guard/checks";

// Tried in this order when the live link cannot be started, after the slots.
inline constexpr std::string_view stockInitPath = "/sbin/init";

inline constexpr std::string_view kernelLogPath = "/dev/kmsg";
inline constexpr std::string_view watchdogPath = "/dev/watchdog";
inline constexpr std::string_view procDir = "/proc";
inline constexpr std::string_view panicSettingPath = "/proc/sys/kernel/panic";
inline constexpr std::string_view processOneEnvironPath = "/proc/1/environ";
// Present where systemd is the running init.
inline constexpr std::string_view systemdRunDir = "/run/systemd/system";
inline constexpr std::string_view systemctlPath = "/bin/systemctl";
inline constexpr std::string_view kernelBootIdPath = "/proc/sys/kernel/random/boot_id";

// The guard starts the init with this variable set to what it booted (see
// boot_record.h), so that `confirm` can tell what runs as process 1.
inline constexpr std::string_view bootRecordVariable = "SLOTFLIP_GUARD_BOOT";
// And with a random ID of this boot (boot_identity.h).
inline constexpr std::string_view bootIdVariable = "SLOTFLIP_GUARD_BOOT_ID";
