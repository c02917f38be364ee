// SPDX-License-Identifier: GPL-2.0-or-later
// `plan`: what the next boot would do, told before the reboot, without
// writing anything: which slot it starts and how, whether it switches the
// live link, what it writes (and what it moves aside first) and arms, the
// programs it tries in order, and the lines it logs. It looks and decides
// through the same code as process 1. Once for a person, once as
// NAME='VALUE' lines (`plan --script`).
#pragma once

#include "base/error.h"

// Never fails: what cannot be read shows in the output, as it would at boot.
Status cmdPlan(bool forScripts);
