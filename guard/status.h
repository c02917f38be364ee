// SPDX-License-Identifier: GPL-2.0-or-later
// `status`: what this boot started, whether a trial is under way and how
// many attempts it has left, which builds are confirmed, and the last
// automatic fallback. Once for a person, once as NAME=VALUE lines for
// scripts (`status --script`), with the same facts.
#pragma once

#include "base/error.h"

// Never fails: what cannot be read shows in the output.
Status cmdStatus(bool forScripts);
