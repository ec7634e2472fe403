// platform/random.h - the host system's random source, for values an
// outsider must not be able to predict (identifiers handed to network
// clients).
//
// The board's runtime had only a pseudo-random sequence that starts at the
// same seed at every power-on; the host's kernel source differs from start
// to start and from draw to draw. Code that needs a repeatable sequence
// (one seeded from an identity, as the link-local address claim is) keeps
// its own generator instead.
//
// Context: any thread. Depends on: getrandom(2), with /dev/urandom as the
// fallback (this file's source only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Fills `length` bytes at `buffer` from the system's random source. Returns
// false only when no source could be read (the bytes are then undefined).
bool random_bytes(void* buffer, size_t length);

// One 32-bit value from the system's random source; when no source can be
// read, a value mixed from the clock and a counter (never the same twice in
// a process, but guessable: the failure is reported once on standard error).
uint32_t random_u32();

}  // namespace plat
