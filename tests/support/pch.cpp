// The target that owns the test tree's precompiled header
// (tests/CMakeLists.txt, NV_TEST_PCH); it compiles nothing of its own.
