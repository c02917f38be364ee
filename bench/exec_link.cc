// SPDX-License-Identifier: GPL-2.0-or-later
// The least a program between the kernel and the init can cost: it only
// replaces itself with the live link. The guard benchmark's reference.
#include <unistd.h>

int main(int, char** argv) {
  char path[] = "/usr/orvanta/boot/init";
  argv[0] = path;
  execv(path, argv);
  return 127;
}
