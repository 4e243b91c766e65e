// Helpers shared by the SQL front end tests.
#pragma once

#include "base/scratch_dir.h"

namespace nyvalo::sql::testing {

// A fresh directory, removed with its contents at the end.
using TempDir = nyvalo::testing::ScratchDir;

}  // namespace nyvalo::sql::testing
