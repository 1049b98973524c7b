// Many frames of one shape decoded into one stack by a pool of threads
// inside the library, under the host entry point get_crunch_many: a host
// runs one thread, and one call keeps every core busy while it waits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "crunch/loader.hpp"

namespace spot::crunch {

// The name of frame i, from whatever list the caller holds (an array of
// C strings, the host's string descriptors).
using NameOf = const char *(*)(const void *names, std::size_t i);

// How a thread is started: pthread_create, or a stand-in that tests use to
// make starts fail.
using StartThread = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The processors this process may run on (its affinity), at least 1.
unsigned usable_cores();

// Decodes frame i, named name_of(names, i), into plane i of stack, for i
// from 0 to count - 1; a plane holds shape.x * shape.y pixels.  statuses[i]
// receives what crunch_load_shape returns for the frame: X*Y when it is
// complete, fewer for a truncated one, or a negative status (the file
// cannot be read, has no header or a bad one, or is of another shape).
// Every plane is written: the frame's pixels when it is complete, else
// zeros.  The kernel is asked to back the stack with huge pages, where it
// can.  A shape that cannot be loaded (dimensions_status) gives every
// frame CRUNCH_BAD_DIMENSIONS and writes nothing.
//
// The frames are shared out one at a time among `threads` threads (the
// usable cores when 0 or less, never more than count), the calling thread
// among them; the others are started with every signal blocked, so that
// the host's signals stay on its own thread.  A thread that cannot be
// started (nor the memory for its handle had) leaves its frames to the
// others.  Returns the number of threads that decoded, 0 when there was
// nothing to decode.
unsigned load_many(NameOf name_of, const void *names, std::size_t count, std::int16_t *stack,
                   Dimensions shape, std::int32_t *statuses, int threads,
                   StartThread start = pthread_create);

} // namespace spot::crunch
