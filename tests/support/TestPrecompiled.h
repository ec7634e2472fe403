// TestPrecompiled.h - the headers that most test sources include (gtest and
// the heavy standard library headers), precompiled once per build tree and
// reused by every test target (tests/CMakeLists.txt, NV_TEST_PCH).
//
// Only system headers belong here: a header of the project in this list
// would reach targets whose layer may not include it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
