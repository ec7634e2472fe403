// PeripheralOptions.h - the tunables of the peripheral link and of the
// peripheral registry: attempts, poll counts and sleeps, the bus-clock
// levels and the path-state sampling, each with its default and why.
//
// Every knob is a macro that keeps its default unless the build defines it
// first (the top-level NV_OPTIONS list), so a test configuration changes it
// for a whole build. What the controller fixes (addresses, frame layout,
// status bits) is no knob and stays with the link's wire format.
//
// Context: constants only.
#pragma once

// Attempts of one frame read and of one request write. The controller may
// miss a frame on a noisy cable; five attempts ride over a burst.
#ifndef NV_PERIPH_LINK_ATTEMPTS
#define NV_PERIPH_LINK_ATTEMPTS 5
#endif

// Status polls of the ready wait: 50 polls of 10 ticks give the controller
// about 5 s to finish a request.
#ifndef NV_PERIPH_READY_POLLS
#define NV_PERIPH_READY_POLLS 50
#endif
#ifndef NV_PERIPH_POLL_TICKS
#define NV_PERIPH_POLL_TICKS 10
#endif
// A topology scan walks every multiplexer port: 20-tick polls (about 10 s).
#ifndef NV_PERIPH_SCAN_POLL_TICKS
#define NV_PERIPH_SCAN_POLL_TICKS 20
#endif
// Status polls after a write with keep-polling on (a memory block being
// programmed answers late).
#ifndef NV_PERIPH_WRITE_CHECK_POLLS
#define NV_PERIPH_WRITE_CHECK_POLLS 5
#endif

// Good frames in a row before the bus clock climbs one level per further
// good frame.
#ifndef NV_PERIPH_GOOD_FRAMES_TO_RAISE
#define NV_PERIPH_GOOD_FRAMES_TO_RAISE 20
#endif

// The controller's reset pulse: held low 200 ms, then 50 ms to come out of
// reset before the first status read.
#ifndef NV_PERIPH_RESET_PULSE_TICKS
#define NV_PERIPH_RESET_PULSE_TICKS 20
#endif
#ifndef NV_PERIPH_RESET_SETTLE_TICKS
#define NV_PERIPH_RESET_SETTLE_TICKS 5
#endif

// ADC readings averaged for one path-state sample.
#ifndef NV_PERIPH_PATH_STATE_READINGS
#define NV_PERIPH_PATH_STATE_READINGS 20
#endif

static_assert(NV_PERIPH_LINK_ATTEMPTS >= 1, "a link operation needs one attempt");
static_assert(NV_PERIPH_READY_POLLS >= 1, "the ready wait needs one poll");
static_assert(NV_PERIPH_PATH_STATE_READINGS >= 1, "a path state needs one reading");
